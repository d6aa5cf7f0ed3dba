find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
# TLS to the MQTT broker.
find_package(OpenSSL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(PahoMqttCpp CONFIG REQUIRED)
find_package(rabbitmq-c CONFIG REQUIRED)
find_package(benchmark CONFIG)
# The core library alone: the exposition on the profiling server.
find_package(prometheus-cpp CONFIG REQUIRED)
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmp gmpxx)
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka rdkafka++)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

# V8 from Debian's libnode, unpacked into the build tree by scripts/setup.sh.
set(TCD_LIBNODE_ROOT "${CMAKE_BINARY_DIR}/third_party/libnode/root" CACHE PATH "Unpacked libnode")
set(libnode_lib "${TCD_LIBNODE_ROOT}/usr/lib/x86_64-linux-gnu/libnode.so.108")
if(NOT EXISTS "${libnode_lib}")
  message(FATAL_ERROR "libnode not found at ${TCD_LIBNODE_ROOT}: run scripts/setup.sh first")
endif()
add_library(v8::v8 SHARED IMPORTED GLOBAL)
set_target_properties(v8::v8 PROPERTIES
  IMPORTED_LOCATION "${libnode_lib}"
  IMPORTED_SONAME "libnode.so.108"
  INTERFACE_INCLUDE_DIRECTORIES "${TCD_LIBNODE_ROOT}/usr/include/node")
set(CMAKE_BUILD_RPATH "${TCD_LIBNODE_ROOT}/usr/lib/x86_64-linux-gnu")
# The installed binaries find it through the run paths set in cmake/Package.cmake.

# jemalloc serves malloc for the driver and the benchmarks (tcd_use_allocator). Sanitizer and
# fuzz builds keep their own allocator; TCD_JEMALLOC=OFF keeps glibc's.
option(TCD_JEMALLOC "Link the driver and the benchmarks with jemalloc" ON)
set(TCD_JEMALLOC_LIBRARY "")
if(TCD_JEMALLOC AND TCD_SANITIZE STREQUAL "" AND NOT TCD_FUZZ)
  find_library(TCD_JEMALLOC_LIBRARY_PATH NAMES jemalloc)
  if(NOT TCD_JEMALLOC_LIBRARY_PATH)
    message(FATAL_ERROR "jemalloc not found: install libjemalloc-dev, or configure with -DTCD_JEMALLOC=OFF")
  endif()
  set(TCD_JEMALLOC_LIBRARY "${TCD_JEMALLOC_LIBRARY_PATH}")
endif()
function(tcd_use_allocator target)
  if(TCD_JEMALLOC_LIBRARY)
    target_link_libraries(${target} PRIVATE "${TCD_JEMALLOC_LIBRARY}")
  endif()
endfunction()
