# Declaring plugins. Included by Plugins/CMakeLists.txt; the functions are then known everywhere.
#
#   acq_add_capture_plugin(<name> SOURCES <files...> [LIBS <targets...>])
#       target grab_<name>, file libgrab_<name>.so in the output directory
#   acq_add_camera_control_plugin(<name> SOURCES <files...> [LIBS <targets...>])
#       target camctl_<name>, file libcamctl_<name>.so
#   acq_add_vendor_sdk(<name> <stand-in target> <description>)
#       interface target sdk::<name>: the calling folder's headers and the library named by the cache
#       variable ACQ_<NAME>_LIBRARY (<description>), or the stand-in target when that is empty;
#       ACQ_<NAME>_SDK_INCLUDE_DIR names the folder for the stand-in's own build
#
# A plugin exports exactly its two factories, Log and g_uiDebugOptions (version script); everything
# else, including what it links statically, stays inside it.

set(ACQ_PLUGIN_FRAMEWORK_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

function(_acq_add_plugin target map)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_link_libraries(${target} PRIVATE PluginFramework sysport ${ARG_LIBS})
  # -Bsymbolic: the plugin's own Log and g_uiDebugOptions are the ones its code uses, even when the
  # host program or another plugin exports symbols of the same name.
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}" "LINKER:-Bsymbolic")
  if(NOT ACQ_ASAN AND NOT ACQ_TSAN)
    # Sanitizer runtimes are resolved from the executable, so only plain builds can insist.
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
endfunction()

function(acq_add_capture_plugin name)
  _acq_add_plugin(grab_${name} ${ACQ_PLUGIN_FRAMEWORK_DIR}/capture_plugin.map ${ARGN})
endfunction()

function(acq_add_camera_control_plugin name)
  _acq_add_plugin(camctl_${name} ${ACQ_PLUGIN_FRAMEWORK_DIR}/camera_control_plugin.map ${ARGN})
endfunction()

function(acq_add_vendor_sdk name standIn description)
  string(TOUPPER ${name} upper)
  set(ACQ_${upper}_LIBRARY "" CACHE FILEPATH "${description}")
  set(ACQ_${upper}_SDK_INCLUDE_DIR ${CMAKE_CURRENT_SOURCE_DIR} CACHE INTERNAL "")
  add_library(${name}_sdk INTERFACE)
  target_include_directories(${name}_sdk INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  if(ACQ_${upper}_LIBRARY)
    target_link_libraries(${name}_sdk INTERFACE ${ACQ_${upper}_LIBRARY})
  else()
    target_link_libraries(${name}_sdk INTERFACE ${standIn})
  endif()
  add_library(sdk::${name} ALIAS ${name}_sdk)
endfunction()
