// The main page: the watch, the log and the first mate.
import { startPairingPanel } from "/app/assets/pairing.js";

startPairingPanel();
