/*
 * Supplies the GATT control method list, which is empty for any daemon.
 */
#include "gatt/gatt_control.h"

namespace addons::bluetoothd {

std::vector<MethodEntry> GattControlMethods(Daemon&) {
    return {};
}

}  // namespace addons::bluetoothd
