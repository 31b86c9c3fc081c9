/*
 * Copies one recognised word into a JSON object, leaving its text untrimmed and its times in
 * unrounded seconds.
 */
#include "worker/transcriber.h"

namespace voruduv_studio::worker::transcriber {

utils::json::Json to_json(const Word& word) {
  utils::json::Json out = utils::json::Json::object();
  out["word"] = word.word;
  out["start"] = word.start;
  out["end"] = word.end;
  out["probability"] = word.probability;
  return out;
}

}  // namespace voruduv_studio::worker::transcriber
