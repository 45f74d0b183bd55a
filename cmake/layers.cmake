# quillon_sources_for_target(OUT DIR...)
# Every *.cpp in the folders DIR, chosen for the system being built for by its suffix:
# x_posix.cpp on every POSIX system, x_linux.cpp on Linux only, x_win.cpp on Windows only, a file
# without such a suffix everywhere. main.cpp is a program entry and stays out.
function(quillon_sources_for_target out)
  set(sources)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  if(NOT WIN32)
    list(FILTER sources EXCLUDE REGEX "_win\\.cpp$")
  endif()
  if(NOT UNIX)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  endif()
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(FILTER sources EXCLUDE REGEX "_linux\\.cpp$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# quillon_layer(NAME [ROOMS sub...] [DEPS layer...] [LIBS target...])
# Makes the static library quillon_NAME of the folder NAME from its *.cpp files (or those of the
# subfolders ROOMS), chosen by quillon_sources_for_target (new files are picked up at the next
# build), linked PUBLIC to the
# libraries of the layers named in DEPS and to the outside libraries in LIBS. DEPS lists only the
# layers whose headers the folder includes itself; what they link comes along. The layer map
# written by quillon_write_layer_map() lets tools/check_layers.py check every include against it.
function(quillon_layer name)
  cmake_parse_arguments(L "" "" "ROOMS;DEPS;LIBS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  if(L_ROOMS)
    list(TRANSFORM L_ROOMS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE dirs)
  endif()
  quillon_sources_for_target(sources ${dirs})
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
