# Each folder of src/ is a layer: a static library whose headers are reached
# as "FOLDER/name.hpp" through an include folder of its own in the build tree
# that holds nothing but a link to that folder. A layer therefore sees its own
# headers and those of the layers it links, and no others: an include that
# runs the wrong way names a file the compiler cannot find.
#
#   orvane_layer(TARGET FOLDER [SOURCES file...] [DEPENDS target...])
#
# Without SOURCES, the layer is every .cpp file of its folder.
function(orvane_layer target folder)
  cmake_parse_arguments(PARSE_ARGV 2 LAYER "" "" "SOURCES;DEPENDS")
  if(NOT LAYER_SOURCES)
    file(GLOB LAYER_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  endif()
  set(include_root ${PROJECT_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${include_root}/${folder} SYMBOLIC)
  add_library(${target} STATIC ${LAYER_SOURCES})
  target_include_directories(${target} PUBLIC ${include_root})
  target_link_libraries(${target} PUBLIC ${LAYER_DEPENDS})
endfunction()
