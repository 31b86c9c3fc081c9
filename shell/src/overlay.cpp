#include "overlay.h"

namespace voruduv_shell::overlay {

const std::string& script() {
  // In `setState` a running recording outranks starting, and starting outranks saving: with
  // starting and saving both true and no recording, the label reads Starting.
  // `setRecording(false)` runs before those labels are written, because it resets the colours a
  // failure left and also overwrites the label. The hint changes only if the state carries a
  // `hotkey` key, so the short state built after a click leaves it alone. Notes carry a flex order
  // of 1 for pending memos, 2 for notices and 3 for failures, so they stack that way whichever
  // came first. A new notice restarts the six-second timer.
  static const std::string text = R"JS((() => {
  const API = '__VORUDUV__';
  const IDLE_SHADOW = '0 1px 4px rgba(0,0,0,.5)';
  const api = () => window[API];

  function ensure() {
    if (document.getElementById('fw-capture-btn')) return;
    if (!document.body) return;
    const root = document.documentElement;
    root.classList.add('fw-shell');
    const btn = document.createElement('button');
    btn.id = 'fw-capture-btn';
    btn.type = 'button';
    Object.assign(btn.style, {
      position: 'fixed', top: '10px', right: '12px', zIndex: '99999',
      font: "600 12px/1 ui-monospace,'JetBrains Mono',monospace", letterSpacing: '.04em',
      padding: '7px 13px', borderRadius: '5px', border: '1px solid rgba(212,168,75,.38)',
      background: '#0c0c0c', color: '#d4a84b', cursor: 'pointer', boxShadow: IDLE_SHADOW,
    });
    const lbl = document.createElement('span');
    lbl.id = 'fw-capture-lbl';
    lbl.textContent = '\u25CF Record';
    const hint = document.createElement('span');
    hint.id = 'fw-capture-hint';
    Object.assign(hint.style, { marginLeft: '7px', fontWeight: '500', fontSize: '11px', opacity: '.55' });
    const platform = (navigator.platform || '') + ' ' + (navigator.userAgent || '');
    hint.textContent = /Mac|iPhone|iPad/i.test(platform) ? '\u2325\u2318R' : 'Alt+Super+R';
    btn.appendChild(lbl);
    btn.appendChild(hint);

    function setRecording(on) {
      if (on) {
        lbl.textContent = '\u25A0 Stop';
        btn.style.background = '#e23b3b';
        btn.style.color = '#fff';
        btn.style.borderColor = 'rgba(255,255,255,.25)';
        btn.setAttribute('data-recording', '1');
      } else {
        lbl.textContent = '\u25CF Record';
        btn.style.background = '#0c0c0c';
        btn.style.color = '#d4a84b';
        btn.style.borderColor = 'rgba(212,168,75,.38)';
        btn.style.boxShadow = IDLE_SHADOW;
        btn.removeAttribute('data-recording');
      }
    }
    window.__fw_setRecording = setRecording;

    // Notes under the button, one above the other, so none hides another: what waits for the
    // studio, a passing notice, the last failure.
    function notes() {
      let stack = document.getElementById('fw-capture-notes');
      if (!stack) {
        stack = document.createElement('div');
        stack.id = 'fw-capture-notes';
        // In the band the page keeps clear at its top (--shell-band), scrolling with the page,
        // so no note ever lies over a page control.
        Object.assign(stack.style, {
          position: 'absolute', top: '46px', right: '12px', maxWidth: '60vw', zIndex: '99999',
          display: 'flex', flexDirection: 'column', alignItems: 'flex-end', gap: '6px',
        });
        document.body.appendChild(stack);
        if (window.ResizeObserver) new ResizeObserver(keepClear).observe(stack);
      }
      return stack;
    }
    // The page's clearances follow what the overlay shows: the header's right end for the
    // button, a band at the top for the notes (none without notes).
    function keepClear() {
      const width = Math.ceil(btn.getBoundingClientRect().width) + 28;
      root.style.setProperty('--shell-clearance', width + 'px');
      const stack = document.getElementById('fw-capture-notes');
      const bottom = stack && stack.childElementCount > 0 ? stack.offsetTop + stack.offsetHeight + 8 : 0;
      root.style.setProperty('--shell-band', bottom + 'px');
    }
    function note(id, order, style) {
      let el = document.getElementById(id);
      if (!el) {
        el = document.createElement(id === 'fw-capture-err' ? 'pre' : 'div');
        el.id = id;
        el.style.order = String(order);
        Object.assign(el.style, style);
        notes().appendChild(el);
      }
      return el;
    }
    const NOTE_STYLE = {
      padding: '4px 9px', borderRadius: '5px', background: '#2a2210', color: '#e8c478',
      font: "500 11px/1.3 ui-monospace,'JetBrains Mono',monospace",
    };

    // The whole state the shell reports: recording, starting, saving, memos not yet delivered or
    // refused, and the hotkey (null when it could not be registered).
    function setState(state) {
      if (!state) return;
      if (state.starting && !state.recording) {
        setRecording(false);
        lbl.textContent = state.stopping ? '\u2026 Stopping' : '\u2026 Starting';
      } else if (state.saving && !state.recording) {
        setRecording(false);
        lbl.textContent = '\u2026 Saving';
      } else {
        setRecording(!!state.recording);
      }
      if ('hotkey' in state) {
        hint.textContent = state.hotkey ? state.hotkey : 'no hotkey';
        hint.title = state.hotkey ? '' : (state.hotkey_problem || '');
      }
      const waiting = Number(state.undelivered) || 0;
      const refused = Number(state.refused) || 0;
      let lines = [];
      if (waiting > 0) {
        lines.push(waiting === 1 ? '1 memo waiting to reach the studio'
                                 : waiting + ' memos waiting to reach the studio');
      }
      if (refused > 0) {
        lines.push((refused === 1 ? '1 memo' : refused + ' memos') + ' refused by the studio (' +
                   String(state.refusal || '') + '); kept on this computer and tried again at the ' +
                   'next start of Ostrelle');
      }
      const pendingNote = document.getElementById('fw-capture-pending');
      if (lines.length > 0) {
        note('fw-capture-pending', 1, NOTE_STYLE).textContent = lines.join('\n');
        document.getElementById('fw-capture-pending').style.whiteSpace = 'pre-wrap';
      } else if (pendingNote) {
        pendingNote.remove();
      }
    }
    window.__fw_setState = setState;

    let noticeTimer = 0;
    function notice(text) {
      const el = note('fw-capture-notice', 2, NOTE_STYLE);
      el.textContent = text;
      clearTimeout(noticeTimer);
      noticeTimer = setTimeout(() => el.remove(), 6000);
    }
    window.__fw_notice = notice;

    // Shown once, in the owner's words: what did not happen and why.
    function fail(message, err) {
      console.error('voruduv: ' + message, err === undefined ? '' : err);
      let detail = '';
      if (err !== undefined && err !== null) detail = String(err.message || err);
      lbl.textContent = '\u26A0 ' + message;
      btn.style.background = '#e8a13b';
      btn.style.color = '#222';
      const banner = note('fw-capture-err', 3, {
        margin: '0', padding: '8px 10px', borderRadius: '6px', background: '#1e1e1e',
        color: '#f0d8a0', font: '12px/1.4 ui-monospace,monospace', whiteSpace: 'pre-wrap',
        userSelect: 'text', boxShadow: '0 2px 8px rgba(0,0,0,.4)',
      });
      banner.textContent = detail ? message + ': ' + detail : message;
    }
    window.__fw_fail = (message) => fail('Recording did not start', message);
    // A toggle that worked: the last failure is over.
    window.__fw_ok = (payload) => {
      const banner = document.getElementById('fw-capture-err');
      if (banner) banner.remove();
      if (payload && payload.notice) notice(String(payload.notice));
    };

    let pending = false;
    btn.addEventListener('click', async () => {
      if (pending) return;
      pending = true;
      btn.disabled = true;
      try {
        const global = api();
        if (!global) { fail('no ' + API); return; }
        if (typeof global.invoke !== 'function') { fail('no invoke'); return; }
        try {
          const result = await global.invoke('toggle_desktop_capture');
          window.__fw_ok();
          setState({ recording: !!result && result.state === 'recording',
                     saving: !!result && result.state === 'submitted' });
        } catch (e) {
          fail('Recording did not start', e);
        }
      } finally {
        pending = false;
        btn.disabled = false;
      }
    });

    document.body.appendChild(btn);
    // The pages' own sheet keeps the header clear of the button and the band clear of the notes;
    // their sizes come through custom properties, since the pages allow no inline <style>.
    keepClear();
    if (window.ResizeObserver) new ResizeObserver(keepClear).observe(btn);

    const global = api();
    if (global && typeof global.invoke === 'function') {
      global.invoke('get_capture_state').then(
        (state) => setState(state), () => {});
    }
    if (!window.__fw_levelWired && global && typeof global.listen === 'function') {
      window.__fw_levelWired = true;
      global.listen('capture://state', (payload) => {
        if (window.__fw_setState) window.__fw_setState(payload);
      });
      global.listen('capture://error', (payload) => {
        if (window.__fw_fail) window.__fw_fail(String(payload && payload.message));
      });
      global.listen('capture://ok', (payload) => {
        if (window.__fw_ok) window.__fw_ok(payload);
      });
      global.listen('capture://notice', (payload) => {
        if (window.__fw_notice) window.__fw_notice(String(payload && payload.message));
      });
      global.listen('capture://level', (payload) => {
        const b = document.getElementById('fw-capture-btn');
        if (!b || !b.hasAttribute('data-recording')) return;
        let v = typeof payload === 'number' && Number.isFinite(payload) ? payload : 0;
        v = Math.min(1, Math.max(0, v));
        const spread = (v * 14).toFixed(1);
        const alpha = (0.3 + v * 0.5).toFixed(2);
        b.style.boxShadow = '0 0 0 ' + spread + 'px rgba(232,161,59,' + alpha + '), ' + IDLE_SHADOW;
      });
    }
  }

  if (document.readyState !== 'loading') ensure();
  document.addEventListener('DOMContentLoaded', ensure);
  document.addEventListener('astro:page-load', ensure);
})();
)JS";
  return text;
}

}  // namespace voruduv_shell::overlay
