# Values that several parts of the program (and the front end's build) must agree on.
# config/build-settings.json holds the defaults; each one is a cache entry, so a build
# can override it with -D (tests do). The front end reads the same file.
file(READ ${CMAKE_SOURCE_DIR}/config/build-settings.json _vr_settings_json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/build-settings.json)

# A value follows the file: when the file's default changes, a cache entry that still
# holds the previous default takes the new one (an entry set to anything else with -D
# stays). A build directory made before defaults were remembered takes the file's.
function(_vr_setting var key doc)
  string(JSON _default GET "${_vr_settings_json}" ${key})
  if(NOT DEFINED CACHE{_${var}_DEFAULT} OR "$CACHE{${var}}" STREQUAL "$CACHE{_${var}_DEFAULT}")
    set(${var} "${_default}" CACHE STRING "${doc}" FORCE)
  else()
    set(${var} "${_default}" CACHE STRING "${doc}")
  endif()
  set(_${var}_DEFAULT "${_default}" CACHE INTERNAL "")
endfunction()

_vr_setting(VR_SERVICE_ORIGIN serviceOrigin "The service's built-in https origin")
_vr_setting(VR_DEVICE_TOKEN_PREFIX deviceTokenPrefix "Prefix of every device token (four lower-case letters and _)")
_vr_setting(VR_SECRET_REFERENCE_MARKER secretReferenceMarker "Secret-reference marker scrubbed from crash reports")
_vr_setting(VR_UPDATE_ENDPOINT updateEndpoint "Update manifest endpoint")
_vr_setting(VR_UPDATE_PUBLIC_KEY updatePublicKey "minisign public key of the releases")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
add_library(vr_build_settings INTERFACE)
target_include_directories(vr_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
