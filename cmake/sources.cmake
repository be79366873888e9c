# The product's sources, less main.cpp: one list for the program, the
# in-process tests and the fuzz build (which includes this file from its own
# project). Paths are relative to the top of the tree.
set(FARVIK_SOURCES
  src/base/result.cpp
  src/base/settings.cpp
  src/front/options.cpp
  src/front/ending.cpp
  src/relay/acks.cpp
  src/relay/budget.cpp
  src/relay/bucket.cpp
  src/relay/capture.cpp
  src/relay/crlf.cpp
  src/relay/direction.cpp
  src/relay/exchange.cpp
  src/relay/hexfmt.cpp
  src/relay/modes.cpp
  src/relay/relay.cpp
  src/relay/output.cpp
  src/relay/ownfd.cpp
  src/relay/pcap.cpp
  src/relay/pcapfmt.cpp
  src/relay/proxyhdr.cpp
  src/relay/signals.cpp
  src/relay/stopline.cpp
  src/relay/trace.cpp
  src/relay/wait.cpp
  src/relay/xfer.cpp
)

# The pipe that large pieces are spliced through: splice(2) is Linux's
# alone; elsewhere no pipe opens and every direction copies.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(APPEND FARVIK_SOURCES src/relay/ownpipe_linux.cpp)
else()
  list(APPEND FARVIK_SOURCES src/relay/ownpipe_none.cpp)
endif()
