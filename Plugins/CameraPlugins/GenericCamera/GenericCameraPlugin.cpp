// libcamctl_generic: the camera-control plugin for any camera that follows the standard feature names.
#include "GenericCamera.h"
#include "PluginFactory.h"

ACQ_CAMERA_CONTROL_PLUGIN(GenericCamera)
