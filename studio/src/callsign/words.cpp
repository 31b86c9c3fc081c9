/*
 * Supplies the callsign vocabulary as JSON text held in the program itself, so no file has to be
 * found or read at run time. The text is only handed out here; parsing and checking happen in
 * callsign.cpp, on the first call to derive. That code looks up the two arrays by their exact key
 * names and picks words by position.
 */
#include "callsign/words.h"

namespace voruduv_studio::callsign {

// The document is shared word for word with the phones, so it stays in its JSON form rather than
// as C++ arrays: the same file can be compared or handed over as it stands.
std::string_view wordlists_document() {
  // The raw literal runs to the closing delimiter, so the JSON quotes need no escaping. Each list
  // holds 128 words, the smallest count the loader accepts: dropping one makes the first derive
  // abort. Adding one passes that check but changes the modulus, so a digest word of 387 would
  // pick 387 % 129 = 0, "amber", where it now picks 387 % 128 = 3, "crimson". The loader does not
  // read the counts under "metadata", so they must be kept in step by hand.
  static constexpr std::string_view kDocument = R"json({
  "version": "1.0.0",
  "scheme": "callsign_scheme v1",
  "metadata": {
    "adjective_count": 128,
    "noun_count": 128,
    "total_combinations": 16384,
    "register": "maritime and celestial, calm to bold",
    "note": "Phones derive callsigns from these same lists. Changing any word, its position or a list's length changes every callsign and makes a new scheme."
  },
  "ADJECTIVES": [
    "amber", "azure", "cobalt", "crimson", "emerald", "gilded", "golden", "indigo",
    "jet", "obsidian", "onyx", "ruby", "sapphire", "silver", "slate", "saffron",
    "scarlet", "sepia", "teal", "verdant", "beryl", "cyan", "ebony", "ivory",
    "umber", "ochre", "sienna", "violet", "bronze", "copper", "pearl", "jade",
    "opal", "arctic", "balmy", "bitter", "blustery", "boreal", "breezy", "briny",
    "brisk", "calm", "chilly", "cloudy", "crisp", "damp", "dark", "deep",
    "ethereal", "faded", "foggy", "frosted", "frozen", "gloomy", "gray", "hazy",
    "icy", "misty", "murky", "overcast", "pale", "rainy", "salty", "serene",
    "stormy", "sunlit", "tempestuous", "turbulent", "windswept", "windy", "wintry", "abyssal",
    "celestial", "coastal", "cosmic", "distant", "equatorial", "eternal", "fallen", "lunar",
    "maritime", "moonlit", "nocturnal", "northern", "oceanic", "polar", "solar", "southern",
    "starry", "stellar", "tidal", "tropical", "ancient", "brave", "daring", "fierce",
    "forgotten", "gallant", "grim", "hardy", "hidden", "intrepid", "jaunty", "lone",
    "lonesome", "lost", "majestic", "mighty", "noble", "peerless", "phantom", "radiant",
    "resolute", "rugged", "silent", "solemn", "stalwart", "stark", "steady", "stoic",
    "timeless", "valiant", "vast", "vigilant", "wandering", "weathered", "wild", "wistful"
  ],
  "NOUNS": [
    "abyss", "albatross", "anchor", "asteroid", "astrolabe", "atlas", "aurora", "bay",
    "beacon", "berth", "brine", "buoy", "cape", "pellan", "chart", "comet",
    "compass", "constellation", "cove", "current", "depth", "eclipse", "estuary", "fathom",
    "fjord", "fleet", "fog", "gale", "galaxy", "gulf", "harbor", "haven",
    "helm", "horizon", "hull", "inlet", "island", "keel", "lagoon", "lantern",
    "lighthouse", "loch", "lodestar", "logbook", "luna", "maelstrom", "mariner", "mast",
    "meridian", "meteor", "midnight", "mist", "moon", "nadir", "nebula", "nova",
    "ocean", "orbit", "orion", "parallax", "pulsar", "quasar", "reef", "rudder",
    "sail", "sea", "sextant", "ship", "spyglass", "star", "sun", "telescope",
    "tide", "trident", "vessel", "wave", "whale", "wind", "zenith", "zephyr",
    "polaris", "vega", "sirius", "rigel", "arcturus", "deneb", "cygnus", "lyra",
    "aquila", "cassiopeia", "chronometer", "quadrant", "almanac", "solstice", "equinox", "twilight",
    "squall", "tempest", "typhoon", "gust", "billow", "swell", "spume", "spray",
    "trough", "shoal", "strait", "channel", "delta", "crest", "breaker", "galleon",
    "frigate", "schooner", "brigantine", "corvette", "barque", "dinghy", "pinnace", "bearing",
    "waypoint", "landfall", "dolphin", "narwhal", "leviathan", "porpoise", "gloaming", "headland"
  ]
})json";
  // The view refers to a string literal, which lives as long as the program, so callers may keep
  // it without copying.
  return kDocument;
}

}  // namespace voruduv_studio::callsign
