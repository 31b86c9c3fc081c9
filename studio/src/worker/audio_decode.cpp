/*
 * Turns a local audio file into 16 kHz mono floats with FFmpeg, piece by piece. Opening builds a
 * container reader over a descriptor with its own read and seek callbacks, picks one audio track
 * and checks the length the container states. Packets of that track then go to the decoder, whose
 * frames are converted to interleaved floats, averaged to one channel, counted against the length
 * bound and passed to the caller's sink, through a resampler when the rate is not 16 kHz. At the
 * end the decoder has to be drained before the resampler is finished, since draining can still
 * yield samples. Each call builds its own objects; only the FFmpeg log callback is process-wide.
 */
#include "worker/audio_decode.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/files.h"
#include "utils/log.h"
#include "utils/text.h"
#include "worker/resample.h"

namespace voruduv_studio::worker::audio {
namespace {

using utils::files::UniqueFd;
using utils::log::kv;

constexpr int kReadBufferBytes = 65536;
// Only local reads, and only demuxers of plain audio containers: playlist, concatenation and
// image-sequence demuxers would open other paths the file names.
constexpr const char* kProtocols = "file";
constexpr const char* kFormats = "wav,aiff,mov,mp4,m4a,ogg,matroska,webm,caf,aac,flac,mp3";

// avio_context_free releases the context but not its buffer, so the buffer has to go first, while
// the context can still be read.
struct AvioDeleter {
  void operator()(AVIOContext* io) const {
    // The context may have replaced the buffer it was given; free the one it holds.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
// FFmpeg's free functions take the address of a pointer so that they can null it; the by-value
// parameter supplies one, here and in the deleters around it.
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct DictDeleter {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The FFmpeg text is the inner cause and `phrase` the context around it, so callers pass the step
// that failed, such as "reading audio packet".
std::unexpected<Error> av_fail(ErrorKind kind, int code, std::string phrase) {
  return std::unexpected(Error(kind, av_error_text(code)).context(std::move(phrase)));
}

std::unexpected<Error> out_of_memory(std::string phrase) {
  return std::unexpected(Error(ErrorKind::kInternal, "out of memory").context(std::move(phrase)));
}

// FFmpeg writes to standard error by default; its chatter about recoverable damage belongs in the
// debug log.
void forward_ffmpeg_log(void* object, int level, const char* format, va_list args) {
  // FFmpeg hands a custom callback messages of every level, so the level test that its default
  // callback makes has to be repeated here. Testing first also spares the formatting when debug
  // logging is off.
  if (level > av_log_get_level() || !spdlog::should_log(spdlog::level::debug)) return;
  char line[1024];
  // Set afresh for each call, so each line starts with the name of the FFmpeg object it came from.
  // A message longer than the buffer is cut, not overrun.
  int prefix = 1;
  av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  spdlog::debug("ffmpeg log {}", kv("text", text));
}

void install_log_forwarding() {
  // The callback is global to the process, while decoding may start on several threads at once;
  // the flag lets one of them set it and makes the others wait until it is set.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(forward_ffmpeg_log); });
}

int read_fd(void* opaque, uint8_t* buffer, int size) {
  const int fd = *static_cast<const int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    // FFmpeg expects the end of the file as AVERROR_EOF; a plain 0 is not a valid answer from a
    // read callback.
    if (n == 0) return AVERROR_EOF;
    // A read interrupted by a signal is tried again; any other error ends the read with its
    // negated errno.
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<const int*>(opaque);
  // With AVSEEK_SIZE FFmpeg asks for the file's size and expects the position to stay where it is,
  // so this answers from fstat without seeking.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  // AVSEEK_FORCE is a flag of FFmpeg's own mixed into `whence`; lseek would reject it, so it is
  // masked off.
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

// Every nested open a demuxer asks for (a playlist entry, an external track reference) is refused:
// the file may read only itself.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char* url, int, AVDictionary**) {
  spdlog::warn("audio file asked to open another resource; refused {}", kv("url", url ? url : ""));
  return AVERROR(EPERM);
}

// The open container with the descriptor and buffered stream beneath it, released in reverse.
struct Source {
  // The order of the members matters: they are destroyed from last to first, so the container
  // closes while its stream still exists, and the stream goes before the descriptor it reads.
  UniqueFd fd;
  int raw_fd = -1;  // what the read callbacks see; `fd` owns it
  std::unique_ptr<AVIOContext, AvioDeleter> io;
  std::unique_ptr<AVFormatContext, FormatDeleter> format;
};

// Failures name the file, never the directory it lies in on this machine.
std::string display_name(const std::filesystem::path& path) {
  return utils::text::lossy_utf8(path.filename().string());
}

// What an unsupported file is, as FFmpeg's own probe names it when it can.
std::string unsupported_format(int fd) {
  // FFmpeg requires zeroed padding after the probed bytes because its probes may read past the
  // end. A file shorter than 4096 bytes simply leaves more zeros behind it.
  std::vector<unsigned char> head(4096 + AVPROBE_PADDING_SIZE, 0);
  // pread takes its own offset, so this sees the start of the file wherever the demuxer left the
  // position.
  const ssize_t got = ::pread(fd, head.data(), 4096, 0);
  if (got > 0) {
    AVProbeData probe{};
    probe.filename = "";  // by the content alone: the name's extension proves nothing
    probe.buf = head.data();
    probe.buf_size = static_cast<int>(got);
    // This probe does not apply the kFormats list, which is why it can name a format that
    // open_source has just refused.
    if (const AVInputFormat* found = av_probe_input_format(&probe, 1); found != nullptr) {
      return fmt::format("the {} format is not supported", found->long_name ? found->long_name : found->name);
    }
  }
  return "the format is not one of those supported";
}

Result<std::unique_ptr<Source>> open_source(const std::filesystem::path& path) {
  // Kept on the heap because the read callbacks hold the address of `raw_fd`; a Source moved by
  // value would leave them pointing at its old place.
  auto source = std::make_unique<Source>();
  source->fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source->fd.valid()) {
    return std::unexpected(Error(ErrorKind::kIo, errno_text(errno))
                               .context(fmt::format("opening audio {}", display_name(path))));
  }
  source->raw_fd = source->fd.get();

  const std::string probe_phrase = fmt::format("probing audio format of {}", display_name(path));
  struct stat st {};
  // An empty file gets its own message here instead of a vague probe failure. If fstat itself
  // fails, opening goes on and the later steps report what is wrong.
  if (::fstat(source->raw_fd, &st) == 0 && st.st_size == 0) {
    return std::unexpected(Error(ErrorKind::kInvalid, "the file is empty").context(probe_phrase));
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferBytes));
  if (buffer == nullptr) return out_of_memory(probe_phrase);
  AVIOContext* io =
      avio_alloc_context(buffer, kReadBufferBytes, 0, &source->raw_fd, read_fd, nullptr, seek_fd);
  // The context takes over the buffer only on success, so on this path it still has to be freed by
  // hand.
  if (io == nullptr) {
    av_free(buffer);
    return out_of_memory(probe_phrase);
  }
  source->io.reset(io);

  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) return out_of_memory(probe_phrase);
  format->pb = io;
  // Marks the stream as the caller's, so that closing the container leaves `io` alone and only
  // Source frees it.
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Applies to further opens only: with `pb` already set, FFmpeg reads the main file through it
  // and does not ask for it to be opened.
  format->io_open = refuse_nested_open;

  AVDictionary* raw_options = nullptr;
  av_dict_set(&raw_options, "protocol_whitelist", kProtocols, 0);
  av_dict_set(&raw_options, "format_whitelist", kFormats, 0);
  std::unique_ptr<AVDictionary, DictDeleter> options;
  // The name is only the probe's hint; its extension counts when it is valid UTF-8.
  const std::string extension = path.extension().string();
  const std::string hint =
      utils::files::is_valid_utf8(extension) ? path.filename().string() : std::string();
  const int opened = avformat_open_input(&format, hint.c_str(), nullptr, &raw_options);
  // avformat_open_input replaces the dictionary with the options it did not use, so ownership can
  // be taken only after the call.
  options.reset(raw_options);
  // A format outside the list, or none FFmpeg knows, is refused as "Invalid argument".
  if (opened == AVERROR(EINVAL)) {
    return std::unexpected(Error(ErrorKind::kInvalid, unsupported_format(source->raw_fd))
                               .context(probe_phrase));  // `format` is freed
  }
  if (opened < 0) return av_fail(ErrorKind::kInvalid, opened, probe_phrase);  // frees `format`
  // Owned by Source only from here. avformat_open_input frees the context itself when it fails,
  // and an earlier owner would free it twice.
  source->format.reset(format);

  // Reads ahead to fill in codec parameters and durations that the header may lack. FFmpeg queues
  // the packets it reads here and returns them again from av_read_frame, so no audio is lost.
  const int found = avformat_find_stream_info(format, nullptr);
  if (found < 0) return av_fail(ErrorKind::kInvalid, found, probe_phrase);
  return source;
}

std::unexpected<Error> longer_than_bound(int max_seconds) {
  return fail(ErrorKind::kInvalid,
              fmt::format("audio longer than the safety bound of {} seconds", max_seconds));
}

// Converts decoded frames of any sample format to interleaved floats, keeping one converter for
// as long as the frames keep their format and channel count.
class FloatConverter {
 public:
  // The returned span points into `buffer_` and holds only until the next call. Input and output
  // share layout and rate, so only the sample format changes: 1024 stereo samples per channel
  // become 2048 floats, left and right in turn.
  Result<std::span<const float>> convert(const AVFrame& frame, int channels) {
    const int rate = frame.sample_rate > 0 ? frame.sample_rate : static_cast<int>(kTargetRate);
    // Rebuilt when any of these differs, because a converter set up for one sample format or
    // channel count would misread the frame's data.
    if (!swr_ || frame.format != format_ || channels != channels_ || rate != rate_) {
      AVChannelLayout layout;
      av_channel_layout_default(&layout, channels);
      SwrContext* raw = nullptr;
      int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, rate, &layout,
                                   static_cast<AVSampleFormat>(frame.format), rate, 0, nullptr);
      swr_.reset(raw);
      av_channel_layout_uninit(&layout);
      if (rc >= 0) rc = swr_init(swr_.get());
      if (rc < 0) {
        // Dropping the half-made converter makes the next call build a new one instead of using
        // it.
        swr_.reset();
        return av_fail(ErrorKind::kInvalid, rc, "converting samples to float");
      }
      format_ = frame.format;
      channels_ = channels;
      rate_ = rate;
    }
    const std::size_t needed = static_cast<std::size_t>(frame.nb_samples) * channels;
    // Sized by the first frame; a later, larger frame grows it rather than failing the file.
    if (buffer_.size() < needed) buffer_.resize(needed);
    auto* out = reinterpret_cast<uint8_t*>(buffer_.data());
    const int converted =
        swr_convert(swr_.get(), &out, frame.nb_samples,
                    const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    if (converted < 0)
      return av_fail(ErrorKind::kInvalid, converted, "converting samples to float");
    return std::span<const float>(buffer_.data(), static_cast<std::size_t>(converted) * channels);
  }

 private:
  std::unique_ptr<SwrContext, SwrDeleter> swr_;
  int format_ = -1;
  int channels_ = 0;
  int rate_ = 0;
  std::vector<float> buffer_;
};

// Where mono samples go: straight to the sink at 16 kHz, through the resampler otherwise.
class MonoSink {
 public:
  static Result<MonoSink> create(std::uint32_t rate, int max_seconds, SampleSink sink) {
    MonoSink mono;
    mono.rate_ = rate;
    mono.max_seconds_ = max_seconds;
    if (rate != kTargetRate) {
      // Has to come before `sink` is moved from below. With a resampler in place, append() no
      // longer calls `sink_` itself.
      auto resampler = ChunkedResampler::streaming(rate, sink);
      if (!resampler) return std::unexpected(std::move(resampler.error()));
      mono.resampler_.emplace(std::move(*resampler));
    }
    mono.sink_ = std::move(sink);
    return mono;
  }

  Status append(std::span<const float> mono) {
    // Counts samples at the source rate, before resampling, so the bound is seconds times `rate_`:
    // 10 seconds at 48000 Hz allow 480000 samples, and sample 480001 is refused. The piece that
    // passes the bound does not reach the sink.
    count_ += mono.size();
    // Checked as the samples arrive, so a file past the bound is refused before it is all read.
    if (count_ > static_cast<std::size_t>(max_seconds_) * rate_) return longer_than_bound(max_seconds_);
    if (!resampler_) return sink_(mono);
    return resampler_->push(mono);
  }

  std::size_t count() const { return count_; }

  // Lets the resampler give out what it still holds back; without one, each sample has already
  // gone to the sink. It consumes the object, so nothing may be appended afterwards.
  Status finish() && {
    if (!resampler_) return {};
    auto tail = std::move(*resampler_).finish();
    if (!tail) return std::unexpected(std::move(tail.error()));
    return {};
  }

 private:
  std::optional<ChunkedResampler> resampler_;
  SampleSink sink_;
  std::size_t count_ = 0;
  std::uint32_t rate_ = kTargetRate;
  int max_seconds_ = kMaxAudioSeconds;
};

// Joins the codec to the sink: each frame is converted, mixed down and appended before the next is
// fetched. It keeps references only, so the codec context and the sink must outlive it, and its
// buffers are reused from frame to frame.
class Decoder {
 public:
  Decoder(AVCodecContext& codec, MonoSink& sink) : codec_(codec), sink_(sink) {}

  // Sends one packet (null to drain at the end) and takes every frame it yields. A packet the
  // decoder finds malformed is dropped.
  Status feed(const AVPacket* packet) {
    int rc = avcodec_send_packet(&codec_, packet);
    if (rc == AVERROR_INVALIDDATA) return {};
    // AVERROR_EOF means the decoder is already draining, which is no failure; the loop below still
    // collects what is left.
    if (rc < 0 && rc != AVERROR_EOF)
      return av_fail(ErrorKind::kInvalid, rc, "decoding audio packet");
    for (;;) {
      rc = avcodec_receive_frame(&codec_, frame_.get());
      // One packet may yield no frame, one or several. AVERROR(EAGAIN) says the decoder wants
      // another packet, AVERROR_EOF that draining is done.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF || rc == AVERROR_INVALIDDATA) return {};
      if (rc < 0) return av_fail(ErrorKind::kInvalid, rc, "decoding audio packet");
      Status taken = take(*frame_);
      // Released before the result is looked at, so the frame's data is let go on failure as well.
      av_frame_unref(frame_.get());
      if (!taken) return taken;
    }
  }

 private:
  Status take(const AVFrame& frame) {
    const int channels = frame.ch_layout.nb_channels > 0 ? frame.ch_layout.nb_channels
                                                         : codec_.ch_layout.nb_channels;
    if (channels <= 0 || frame.nb_samples <= 0) return {};
    auto interleaved = converter_.convert(frame, channels);
    if (!interleaved) return wrap(std::move(interleaved), "decoding audio packet");
    // Mono needs no mixing, so the converter's buffer goes on without a copy.
    if (channels == 1) return sink_.append(*interleaved);
    const std::size_t frames = interleaved->size() / channels;
    mono_.resize(frames);
    const float* in = interleaved->data();
    for (std::size_t i = 0; i < frames; ++i, in += channels) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c)
        sum += in[c];
      // Dividing by the channel count keeps the mix within the range of its inputs: 0.5 and -0.1
      // give 0.2, and two full-scale channels give 1.0, not 2.0.
      mono_[i] = sum / static_cast<float>(channels);
    }
    return sink_.append(mono_);
  }

  AVCodecContext& codec_;
  MonoSink& sink_;
  FloatConverter converter_;
  std::vector<float> mono_;
  std::unique_ptr<AVFrame, FrameDeleter> frame_{av_frame_alloc()};
};

// The default track: the first audio track whose codec the demuxer identified; every other
// track is discarded. -1 when there is none.
int default_track(AVFormatContext& format) {
  // With a cover image, an AAC track and a second audio track, streams 0 to 2, the result is 1,
  // and streams 0 and 2 are discarded.
  int track = -1;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVCodecParameters* par = format.streams[i]->codecpar;
    if (track < 0 && par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      track = static_cast<int>(i);
    } else {
      format.streams[i]->discard = AVDISCARD_ALL;
    }
  }
  return track;
}

// The length the container states for the track. A length the demuxer guessed from the bitrate
// and the file's size is no statement.
std::optional<double> stated_length(const AVFormatContext& format, const AVStream& stream) {
  if (format.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
  // The track's own duration comes first, since the container's may cover other tracks too. It
  // counts units of the time base: 480000 at 1/48000 is 10 seconds.
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0 && stream.time_base.den > 0) {
    return static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  }
  // The container's duration is in units of AV_TIME_BASE, so 10000000 is 10 seconds.
  if (format.duration != AV_NOPTS_VALUE && format.duration > 0) {
    return static_cast<double>(format.duration) / AV_TIME_BASE;
  }
  return std::nullopt;
}

}  // namespace

// Reads only as much as opening needs and decodes no track to its end. An unreadable file, a
// missing audio track and an unstated length give the same empty result, so callers cannot tell
// them apart.
std::optional<double> stated_seconds(const std::filesystem::path& path) {
  install_log_forwarding();
  auto source = open_source(path);
  if (!source) return std::nullopt;
  AVFormatContext& format = *(*source)->format;
  const int track = default_track(format);
  if (track < 0) return std::nullopt;
  return stated_length(format, *format.streams[track]);
}

// Cheap refusals come first: the stated length is checked, and the caller hears it, before a
// decoder is made. The sink may already have received pieces when a later failure is returned, so
// what it gathered counts only after success.
Status decode_stream(const std::filesystem::path& path, const SampleSink& sink,
                     const DecodeOptions& options) {
  install_log_forwarding();
  auto source = open_source(path);
  if (!source) return std::unexpected(std::move(source.error()));
  AVFormatContext* format = (*source)->format.get();

  const int track = default_track(*format);
  if (track < 0) return fail(ErrorKind::kInvalid, "no default audio track in container");
  const AVStream* stream = format->streams[track];
  if (auto stated = stated_length(*format, *stream)) {
    if (*stated > options.max_seconds) return longer_than_bound(options.max_seconds);
    if (options.on_stated_length) {
      if (auto heard = options.on_stated_length(*stated); !heard) return heard;
    }
  }
  // A track that gives no sample rate is taken to be at 16 kHz already and so bypasses the
  // resampler.
  const std::uint32_t rate = stream->codecpar->sample_rate > 0
                                 ? static_cast<std::uint32_t>(stream->codecpar->sample_rate)
                                 : kTargetRate;

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    return std::unexpected(
        Error(ErrorKind::kInvalid,
              fmt::format("unsupported codec {}", avcodec_get_name(stream->codecpar->codec_id)))
            .context("instantiating audio decoder"));
  }
  std::unique_ptr<AVCodecContext, CodecDeleter> context(avcodec_alloc_context3(codec));
  if (!context) return out_of_memory("instantiating audio decoder");
  int rc = avcodec_parameters_to_context(context.get(), stream->codecpar);
  if (rc >= 0) {
    // Tells the decoder the unit of the packets' timestamps; the copied codec parameters do not
    // carry it, so it must be set before the codec is opened.
    context->pkt_timebase = stream->time_base;
    rc = avcodec_open2(context.get(), codec, nullptr);
  }
  if (rc < 0) return av_fail(ErrorKind::kInvalid, rc, "instantiating audio decoder");

  auto mono = MonoSink::create(rate, options.max_seconds, sink);
  if (!mono) return std::unexpected(std::move(mono.error()));
  // Declared after the context and the sink because it refers to both, and so is destroyed before
  // them.
  Decoder decoder(*context, *mono);
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  for (;;) {
    if (options.stop.stop_requested()) return fail(ErrorKind::kUnavailable, "decoding stopped");
    rc = av_read_frame(format, packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return av_fail(ErrorKind::kIo, rc, "reading audio packet");
    // Discarding a stream is a request to the demuxer, so packets of other tracks may still turn
    // up and are skipped here.
    Status fed = packet->stream_index == track ? decoder.feed(packet.get()) : Status{};
    // av_read_frame needs an empty packet each time round, and this also releases the data before
    // a failed feed returns.
    av_packet_unref(packet.get());
    if (!fed) return std::unexpected(std::move(fed.error()));
  }
  // Many codecs hold back frames until they see later input; a null packet tells the decoder that
  // none will come, and without it the end of the recording would be missing.
  if (Status drained = decoder.feed(nullptr); !drained) {
    return std::unexpected(std::move(drained.error()));
  }

  // Malformed packets are dropped silently, so a file damaged throughout gets this far without an
  // error. The count tells it from a real recording.
  if (mono->count() == 0) {
    return fail(ErrorKind::kInvalid,
                fmt::format("decoded zero audio samples from {}", display_name(path)));
  }
  return std::move(*mono).finish();
}

// Runs with the default options: the 24-hour bound and no stop request. Memory grows by 64000
// bytes per second of audio, about 3.8 MB a minute. Pieces are copied because they may lie in
// buffers that the next frame overwrites.
Result<std::vector<float>> decode_to_16khz_mono(const std::filesystem::path& path) {
  std::vector<float> samples;
  auto decoded = decode_stream(path, [&](std::span<const float> piece) -> Status {
    samples.insert(samples.end(), piece.begin(), piece.end());
    return {};
  });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return samples;
}

}  // namespace voruduv_studio::worker::audio
