# mkvmuxer, built from Debian's libwebm source package (fetched by scripts/setup.sh),
# and the callback parser shipped by libwebm-dev.
set(WEBM_SOURCE_DIR ${CMAKE_SOURCE_DIR}/build/third_party/libwebm CACHE PATH "libwebm source tree")
if(NOT EXISTS ${WEBM_SOURCE_DIR}/mkvmuxer/mkvmuxer.cc)
  message(FATAL_ERROR "libwebm sources missing in ${WEBM_SOURCE_DIR}: run scripts/setup.sh")
endif()
add_library(vr_mkvmuxer STATIC
  ${WEBM_SOURCE_DIR}/mkvmuxer/mkvmuxer.cc
  ${WEBM_SOURCE_DIR}/mkvmuxer/mkvmuxerutil.cc
  ${WEBM_SOURCE_DIR}/mkvmuxer/mkvwriter.cc)
target_include_directories(vr_mkvmuxer SYSTEM PUBLIC ${WEBM_SOURCE_DIR})
target_compile_options(vr_mkvmuxer PRIVATE -w)
set_target_properties(vr_mkvmuxer PROPERTIES POSITION_INDEPENDENT_CODE ON)

find_library(WEBM_PARSER_LIB webm REQUIRED)
add_library(vr_webm_parser INTERFACE)
target_link_libraries(vr_webm_parser INTERFACE ${WEBM_PARSER_LIB})
