# Writes a C++ source with the table of embedded resources (cmake -P).
# In: OUTPUT (the .cpp to write), RESOURCES (a list of TYPE|ID|FILE entries, separated by "^").
cmake_minimum_required(VERSION 3.22)

string(REPLACE "^" ";" entries "${RESOURCES}")
set(arrays "")
set(rows "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 type)
  list(GET parts 1 id)
  list(GET parts 2 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kData${index}[] = {\n${bytes}\n};\n")
  string(APPEND rows "    {\"${type}\", ${id}, kData${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated at build time; do not edit.
#include \"platform/files/resource.h\"

namespace {
${arrays}
const platform::ResourceEntry kTable[] = {
${rows}};
}  // namespace

std::span<const platform::ResourceEntry> platform::ResourceTable() { return kTable; }
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
