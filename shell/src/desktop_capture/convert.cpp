/*
 * Turns a float WAV into a mono Ogg/Opus copy in one streaming pass. convert_for_upload opens the
 * WAV, then an OpusFile on the target, and has read_as_speech push mixed-down, resampled blocks
 * into OpusFile::put through a callback. OpusFile gathers the samples into frames of the encoder's
 * size and writes packets as they come out. The calls must run open, then put as often as needed,
 * then finish. The first failure ends the pass and is returned, and the destructor releases
 * whatever had been set up by then.
 */
#include "desktop_capture/convert.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "desktop_capture/wav_writer.h"
#include "utils/files.h"
#include "worker/resample.h"

namespace voruduv_shell::desktop_capture {

using voruduv_studio::Error;
using voruduv_studio::ErrorKind;
using voruduv_studio::Status;
namespace files = voruduv_studio::utils::files;
namespace audio = voruduv_studio::worker::audio;

namespace {

// Reads errno itself, so it must be called before anything else can overwrite the value left by
// the failed system call.
std::unexpected<Error> io_error(std::string phrase) {
  return std::unexpected(Error(ErrorKind::kIo, voruduv_studio::errno_text(errno)).context(std::move(phrase)));
}

// For the negative codes FFmpeg returns; these do not go through errno, so io_error would report
// the wrong cause.
std::unexpected<Error> av_failure(int code, std::string phrase) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return std::unexpected(Error(ErrorKind::kInternal, text).context(std::move(phrase)));
}

// Reads the shell's float WAV and hands it on as mono kSpeechRate blocks, exactly as many
// samples as the recording's length gives at that rate.
Status read_as_speech(int fd, const std::filesystem::path& source,
                      const std::function<Status(std::span<const float>)>& sink) {
  auto info = read_wav_info(fd);
  if (!info) return wrap(std::move(info), "reading " + source.string());
  // A float sample takes 4 bytes, so 384000 data bytes in stereo are 48000 frames. The division
  // drops an incomplete frame at the end.
  const uint64_t frames = info->data_bytes / (4u * info->channels);
  const double ratio = double(kSpeechRate) / info->sample_rate;
  // At 48 kHz the ratio is 1/3, so 48000 frames give 16000 wanted samples. emit counts this down
  // and the read loop ends at zero; an empty recording never enters the loop.
  uint64_t wanted = static_cast<uint64_t>(std::llround(double(frames) * ratio));

  // Stays empty when the recording is already at kSpeechRate; blocks then go to emit as they are.
  std::optional<audio::SincResampler> resampler;
  if (info->sample_rate != kSpeechRate) {
    auto made = audio::SincResampler::create(ratio);
    if (!made) return wrap(std::move(made), "building the resampler");
    resampler.emplace(std::move(*made));
  }
  // The resampler's output starts half its kernel late; that much is dropped from the front.
  uint64_t skip = resampler ? static_cast<uint64_t>(std::llround(128 * ratio)) : 0;
  // Trims both ends of the output: first what is left of skip, then whatever exceeds wanted. At 48
  // kHz skip starts at llround(128 / 3) = 43, so a first block of 30 samples would be dropped
  // whole and leave 13 to drop from the next. An emptied block counts as success without calling
  // the sink.
  auto emit = [&](std::span<const float> produced) -> Status {
    const uint64_t dropped = std::min<uint64_t>(skip, produced.size());
    skip -= dropped;
    produced = produced.subspan(dropped);
    produced = produced.first(static_cast<size_t>(std::min<uint64_t>(produced.size(), wanted)));
    wanted -= produced.size();
    return produced.empty() ? Status{} : sink(produced);
  };

  const size_t channels = info->channels;
  std::vector<float> raw(audio::kChunkFrames * channels);
  std::vector<float> block;
  uint64_t offset = kWavHeaderBytes;
  uint64_t left = frames;
  // Past the end, blocks of silence push the last samples out of the resampler.
  while (wanted > 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, audio::kChunkFrames));
    // Filled with zeros first, so a short last block is padded with silence and a block past the
    // end is silence throughout.
    block.assign(audio::kChunkFrames, 0.0f);
    if (take > 0) {
      const size_t bytes = take * channels * 4;
      size_t got = 0;
      while (got < bytes) {
        // pread may return fewer bytes than asked, so the loop goes on from `got` until the block
        // is full. A return of 0 means the file ends before the length its header gave, which is
        // an error here and not a normal end.
        const ssize_t n = ::pread(fd, reinterpret_cast<char*>(raw.data()) + got, bytes - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? io_error("reading " + source.string())
                                 : voruduv_studio::fail(ErrorKind::kIo, "recording shrank while converting");
        got += static_cast<size_t>(n);
      }
      offset += bytes;
      left -= take;
      for (size_t frame = 0; frame < take; ++frame) {
        float sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += raw[frame * channels + c];
        // Averaging keeps the mix in range when the channels are, but float samples can exceed
        // full scale, hence the clamp. Stereo 0.5 and 0.1 become 0.3; 1.5 and 1.1 average 1.3 and
        // become 1.0.
        block[frame] = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
      }
    } else if (!resampler) {
      // Without a resampler nothing is held back, so silence would push nothing out and the loop
      // has to end here.
      break;
    }
    if (!resampler) {
      // Only the `take` samples that were read are passed on, not the zeros that pad the block.
      if (auto put = emit(std::span<const float>(block.data(), take)); !put) return put;
      continue;
    }
    auto produced = resampler->process(block);
    if (!produced) return wrap(std::move(produced), "resampling");
    if (auto put = emit(*produced); !put) return put;
  }
  return {};
}

// One Ogg/Opus file being written. Frees everything it holds.
class OpusFile {
 public:
  ~OpusFile() {
    // The FFmpeg free functions accept null pointers, so this works after an open() that failed
    // halfway. The output is closed before the format context because freeing the context does not
    // close it; after finish() pb is already null and is not closed again.
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&encoder_);
    if (format_ != nullptr) {
      if (format_->pb != nullptr) avio_closep(&format_->pb);
      avformat_free_context(format_);
    }
  }

  Status open(const std::filesystem::path& target) {
    int code = avformat_alloc_output_context2(&format_, nullptr, "ogg", target.c_str());
    if (code < 0 || format_ == nullptr) return av_failure(code, "making the Ogg container");
    const AVCodec* codec = avcodec_find_encoder_by_name("libopus");
    if (codec == nullptr) return voruduv_studio::fail(ErrorKind::kUnavailable, "no Opus encoder");
    AVStream* stream = avformat_new_stream(format_, nullptr);
    encoder_ = avcodec_alloc_context3(codec);
    if (stream == nullptr || encoder_ == nullptr) return voruduv_studio::fail(ErrorKind::kInternal, "out of memory");
    encoder_->sample_rate = kSpeechRate;
    encoder_->sample_fmt = AV_SAMPLE_FMT_FLT;
    av_channel_layout_default(&encoder_->ch_layout, 1);
    encoder_->bit_rate = kOpusBitRate;
    encoder_->time_base = AVRational{1, static_cast<int>(kSpeechRate)};
    av_opt_set(encoder_->priv_data, "application", "voip", 0);
    // Must be set before avcodec_open2, which is when the encoder decides whether its header data
    // goes into the stream description.
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((code = avcodec_open2(encoder_, codec, nullptr)) < 0) return av_failure(code, "opening the Opus encoder");
    // Copies what the opened encoder settled on, so it comes after avcodec_open2 and before the
    // header is written from it.
    if ((code = avcodec_parameters_from_context(stream->codecpar, encoder_)) < 0) {
      return av_failure(code, "describing the Opus stream");
    }
    stream->time_base = encoder_->time_base;
    // avio keeps the mode of a file that exists: the copy is private like the recording.
    files::UniqueFd made(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!made.valid()) return io_error("creating " + target.string());
    if ((code = avio_open(&format_->pb, target.c_str(), AVIO_FLAG_WRITE)) < 0) {
      return av_failure(code, "opening " + target.string());
    }
    if ((code = avformat_write_header(format_, nullptr)) < 0) return av_failure(code, "writing the Ogg header");
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (frame_ == nullptr || packet_ == nullptr) return voruduv_studio::fail(ErrorKind::kInternal, "out of memory");
    // A frame_size of 0 means the encoder sets no fixed size; 320 samples are then used, 20 ms at
    // 16 kHz.
    frame_->nb_samples = encoder_->frame_size > 0 ? encoder_->frame_size : 320;
    frame_->format = encoder_->sample_fmt;
    frame_->sample_rate = encoder_->sample_rate;
    if ((code = av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout)) < 0 ||
        (code = av_frame_get_buffer(frame_, 0)) < 0) {
      return av_failure(code, "making an audio frame");
    }
    return {};
  }

  // Between calls pending_ holds less than one frame. With frames of 320, 100 samples pending and
  // 700 new ones, two frames are encoded and 160 samples stay for the next call.
  Status put(std::span<const float> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    const size_t size = static_cast<size_t>(frame_->nb_samples);
    size_t used = 0;
    while (pending_.size() - used >= size) {
      if (auto sent = encode(std::span<const float>(pending_.data() + used, size)); !sent) return sent;
      used += size;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(used));
    return {};
  }

  Status finish() {
    if (!pending_.empty()) {
      pending_.resize(static_cast<size_t>(frame_->nb_samples), 0.0f);  // the last frame padded
      if (auto sent = encode(pending_); !sent) return sent;
    }
    // The null frame tells the encoder that the input is over and makes it give up the packets it
    // still holds. They must be written before the trailer, and no frame can be encoded after
    // this.
    if (auto flushed = drain(nullptr); !flushed) return flushed;
    if (int code = av_write_trailer(format_); code < 0) return av_failure(code, "finishing the Ogg file");
    // Closed here and not left to the destructor, because buffered data may only fail to reach the
    // disk now and the destructor could not report that.
    if (int code = avio_closep(&format_->pb); code < 0) return av_failure(code, "closing the Ogg file");
    return {};
  }

 private:
  Status encode(std::span<const float> samples) {
    // The encoder may still hold a reference to the buffer of the previous frame; this gives
    // frame_ its own buffer before it is overwritten.
    if (int code = av_frame_make_writable(frame_); code < 0) return av_failure(code, "making an audio frame");
    std::memcpy(frame_->data[0], samples.data(), samples.size() * sizeof(float));
    // Timestamps count samples, matching the time base of 1/16000 s: frames of 320 get 0, 320,
    // 640.
    frame_->pts = pts_;
    pts_ += frame_->nb_samples;
    return drain(frame_);
  }

  Status drain(AVFrame* frame) {
    if (int code = avcodec_send_frame(encoder_, frame); code < 0) return av_failure(code, "encoding Opus");
    for (;;) {
      const int code = avcodec_receive_packet(encoder_, packet_);
      // EAGAIN means the encoder wants more input, EOF that the flush is complete. Reading until
      // one of them comes leaves the encoder ready to take the next frame.
      if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return {};
      if (code < 0) return av_failure(code, "encoding Opus");
      // The muxer may replace the stream's time base when the header is written. Ogg counts Opus
      // in 1/48000 s, so a step of 320 becomes 960.
      av_packet_rescale_ts(packet_, encoder_->time_base, format_->streams[0]->time_base);
      packet_->stream_index = 0;
      if (int written = av_interleaved_write_frame(format_, packet_); written < 0) {
        return av_failure(written, "writing the Ogg file");
      }
    }
  }

  AVFormatContext* format_ = nullptr;
  AVCodecContext* encoder_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<float> pending_;
  int64_t pts_ = 0;
};

}  // namespace

// The source is opened first, so a missing recording creates no target. A later failure can leave
// an incomplete target behind, which the caller has to remove.
Status convert_for_upload(const std::filesystem::path& source, const std::filesystem::path& target) {
  files::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return io_error("opening " + source.string());
  OpusFile out;
  if (auto opened = out.open(target); !opened) return opened;
  if (auto read = read_as_speech(in.get(), source, [&](std::span<const float> s) { return out.put(s); });
      !read) {
    return read;
  }
  return out.finish();
}

}  // namespace voruduv_shell::desktop_capture
