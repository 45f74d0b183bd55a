# quillon_layer(NAME [DEPS layer...] [LIBS target...])
# Makes the static library quillon_NAME of the folder NAME from every *.cpp in it (new files are
# picked up at the next build; main.cpp is a program entry and stays out), linked PUBLIC to the
# libraries of the layers named in DEPS and to the outside libraries in LIBS. DEPS lists only the
# layers whose headers the folder includes itself; what they link comes along. The layer map
# written by quillon_write_layer_map() lets tools/check_layers.py check every include against it.
function(quillon_layer name)
  cmake_parse_arguments(L "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  add_library(quillon_${name} STATIC ${sources})
  target_include_directories(quillon_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(quillon_${name} PRIVATE ${QUILLON_WARNINGS})
  foreach(dep IN LISTS L_DEPS)
    if(NOT TARGET quillon_${dep})
      message(FATAL_ERROR "layer ${name}: layer ${dep} is not defined before it")
    endif()
    target_link_libraries(quillon_${name} PUBLIC quillon_${dep})
  endforeach()
  target_link_libraries(quillon_${name} PUBLIC ${L_LIBS})
  string(REPLACE ";" "," deps "${L_DEPS}")
  set_property(GLOBAL APPEND PROPERTY QUILLON_LAYER_MAP "${name}=${deps}")
endfunction()

# Writes build/layers.txt: one line per layer, "NAME=DEP,DEP" (direct dependencies).
function(quillon_write_layer_map)
  get_property(map GLOBAL PROPERTY QUILLON_LAYER_MAP)
  string(REPLACE ";" "\n" text "${map}")
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${text}\n")
endfunction()
