# Writes the installed sample's build stamp, build/Varnix_built.txt, the way
# the preparation writes it after building a library: the executable's size,
# its last-write time as Windows reads it (100 ns units since 1601) and the
# SHA-1 of default.xbe. With it the start-up takes the library as prepared.
#   cmake -DEXE=... -DXBE=... -DSTAMP=... -P sample_stamp.cmake
if(NOT EXISTS ${XBE})
  file(REMOVE ${STAMP})
  return()
endif()
file(SIZE ${EXE} size)
file(SHA1 ${XBE} sha1)
execute_process(COMMAND date -r ${EXE} +%s%N OUTPUT_VARIABLE nanoseconds OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
math(EXPR ticks "${nanoseconds} / 100 + 116444736000000000")
file(WRITE ${STAMP} "${size} ${ticks} ${sha1}\n")
