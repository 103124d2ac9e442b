#include "gatt/gatt_server.h"

namespace addons::bluetoothd {

GattServer::GattServer(Adapter& adapter) : adapter_(adapter) {}

GattServer::~GattServer() = default;

}  // namespace addons::bluetoothd
