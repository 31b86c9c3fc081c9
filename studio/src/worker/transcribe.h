#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/jobs.h"
#include "utils/error.h"
#include "worker/diarizer.h"
#include "worker/stage_context.h"
#include "worker/transcriber.h"

// The "transcribe" stage (tier T1): moves the entry's audio out of staging, decodes and recognises
// it under a time limit, writes t1.txt, t1.timestamps.json and t1.speakers.json, the tier state
// and the entry markdown, appends the t1_done ledger event and queues the smell test.
namespace voruduv_studio::worker::transcribe {

// Loads a speech back end from a model file, anew for every job.
using TranscriberLoader = std::function<Result<std::shared_ptr<transcriber::Transcriber>>(
    const std::filesystem::path& model)>;

// How long recognition of one recording may take before it is stopped and the job fails: the
// base limit, or kTimePerAudioSecond times the audio's length when that is longer (a four-hour
// memo gets twelve hours).
inline constexpr std::chrono::milliseconds kTimeLimit = std::chrono::minutes(30);
inline constexpr double kTimePerAudioSecond = 3.0;
std::chrono::milliseconds time_limit_for(std::chrono::milliseconds base, double audio_seconds);
// "whisper timeout ({minutes}m)".
std::string timeout_message(std::chrono::milliseconds limit);

// The job's failure while the speech model file is not there yet. The entry is not at fault: it
// says that it waits for the model, and retry_hold keeps the job until the file exists.
inline constexpr std::string_view kWaitingForModel = "waiting for the speech model";
// What the entry's T1 member names under "waiting_for" meanwhile.
inline constexpr std::string_view kSpeechModel = "speech model";
// The job's failure while the model file is there but cannot be loaded (half copied, a cut
// download): the studio's problem, not the memo's, held until the file changes.
inline constexpr std::string_view kModelUnloadable = "the speech model file cannot be loaded";
// What "waiting_for" names while spooling the audio waits for free space.
inline constexpr std::string_view kDiskSpace = "disk space";

// Resolves `stt.model`, loads the back end with `load` and runs the stage without a diarizer.
// A model that cannot be loaded holds the entry as waiting, naming the file without its folder.
Status run(const StageContext& context, const TranscriberLoader& load);

// After a transcribe job's failure is recorded: the entry untranscribed so far says what failed,
// "retrying: " first while the job has attempts left, with no path under the data root. A wait
// the stage stored (for the model, for free space) is left as it is.
void record_failure(db::Connection& db, const db::models::Job& job, const Error& error,
                    const std::filesystem::path& data_root);
// After jobs are retired: each untranscribed entry of a transcribe job keeps its last failure,
// no longer "retrying".
void record_dead(db::Connection& db, const std::vector<store::jobs::DeadJob>& dead);

// Prefixed to an entry's error while its job will be tried again.
inline constexpr std::string_view kRetrying = "retrying: ";

// Keeps a failed transcribe job from its retry while what it failed for is still missing: the
// speech model file, or the free space that spooling its audio needs. A job that waited for the
// model goes back to the queue as soon as the file is there.
store::jobs::Hold retry_hold(const config::Config& config, db::Connection& db);

// The stage body. Decoding and recognition run on their own thread, the diarizer (when given,
// and only for "transcript" entries) on another. Failures of loading, decoding, recognition and
// the time limit are stored as the entry's error; a success clears it.
Status run_with(const StageContext& context, std::shared_ptr<transcriber::Transcriber> recogniser,
                std::shared_ptr<diarizer::Diarizer> diarizer,
                std::chrono::milliseconds time_limit = kTimeLimit);

}  // namespace voruduv_studio::worker::transcribe
