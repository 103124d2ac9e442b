// Compiled against one layer of the stand-in with the header LAYER_PROBE_HEADER: whether that
// layer's include path reaches the header (sim.bluetoothd.layers).
#include LAYER_PROBE_HEADER
