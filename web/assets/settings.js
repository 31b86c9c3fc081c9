// The settings page.
import { startPairingPanel } from "/app/assets/pairing.js";

startPairingPanel();
