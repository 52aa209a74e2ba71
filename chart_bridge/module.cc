// The library libvxhlp.so: the chart automation bridge, registered under the ProgID
// "VXHlp.VXHlp"; it exports only the four registration entry points.
#include "chart_bridge/bridge_object.h"
#include "platform/automation/runtime.h"

QOR_MODULE_ENTRY_POINTS(qor::bridge::bridgeModule())
