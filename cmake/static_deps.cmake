# The agent runs on every host, so each MiB of shared library pages it maps is paid thousands of
# times. With AGENT_STATIC_DEPS the heavy libraries come from the Debian static archives: protobuf,
# RE2, the ZooKeeper client, libevent and nghttp2 for the agent, and gRPC in its plaintext-only
# ("unsecure") variant with abseil for the sink; with section garbage collection only the code a
# program reaches is kept. The package then needs no protobuf runtime package.
#
# Defines agent_protobuf_libs, agent_grpc_libs (gRPC C++, the sink's and the tests' peers only),
# agent_re2, agent_zookeeper and agent_netloop (libevent's loop and the HTTP/2 codec) for the
# targets to link.
option(AGENT_STATIC_DEPS "Link gRPC, protobuf, abseil, RE2 and the ZooKeeper client statically" ON)

add_library(agent_protobuf_libs INTERFACE)
add_library(agent_grpc_libs INTERFACE)
add_library(agent_re2 INTERFACE)
add_library(agent_zookeeper INTERFACE)
add_library(agent_netloop INTERFACE)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent_core libevent_pthreads)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

if(AGENT_STATIC_DEPS)
  function(agent_static_archive var name)
    find_library(${var} NAMES lib${name}.a REQUIRED)
  endfunction()
  foreach(name grpc++_unsecure grpc_unsecure upb gpr address_sorting cares protobuf re2 zookeeper_mt
               event_core event_pthreads nghttp2)
    string(MAKE_C_IDENTIFIER "AGENT_A_${name}" var)
    agent_static_archive(${var} ${name})
  endforeach()
  get_filename_component(libdir ${AGENT_A_gpr} DIRECTORY)
  file(GLOB AGENT_ABSL_ARCHIVES ${libdir}/libabsl_*.a)
  # abseil's archives depend on each other in no simple order: one group resolves them all.
  list(JOIN AGENT_ABSL_ARCHIVES "," absl_list)
  # protobuf compresses with zlib: it must follow it on the link line.
  target_link_libraries(agent_protobuf_libs INTERFACE ${AGENT_A_protobuf} -lz Threads::Threads)
  target_include_directories(agent_protobuf_libs INTERFACE
    $<TARGET_PROPERTY:protobuf::libprotobuf,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(agent_grpc_libs INTERFACE
    ${AGENT_A_grpc___unsecure} ${AGENT_A_grpc_unsecure} ${AGENT_A_upb} ${AGENT_A_gpr}
    ${AGENT_A_address_sorting} ${AGENT_A_cares}
    "$<LINK_GROUP:RESCAN,${absl_list}>" agent_protobuf_libs -lz Threads::Threads)
  # The gRPC headers are the same for both variants.
  target_include_directories(agent_grpc_libs INTERFACE $<TARGET_PROPERTY:gRPC::grpc++,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(agent_re2 INTERFACE ${AGENT_A_re2} Threads::Threads)
  # RE2's compile flags (-pthread) as pkg-config gives them: the same compiler command lines as a
  # shared build, so both share the compiler cache.
  target_compile_options(agent_re2 INTERFACE $<TARGET_PROPERTY:PkgConfig::RE2,INTERFACE_COMPILE_OPTIONS>)
  target_include_directories(agent_re2 INTERFACE $<TARGET_PROPERTY:PkgConfig::RE2,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(agent_zookeeper INTERFACE ${AGENT_A_zookeeper_mt} Threads::Threads)
  target_link_libraries(agent_netloop INTERFACE ${AGENT_A_nghttp2} ${AGENT_A_event_pthreads}
    ${AGENT_A_event_core} Threads::Threads)
  target_include_directories(agent_netloop INTERFACE ${LIBEVENT_INCLUDE_DIRS} ${NGHTTP2_INCLUDE_DIRS})
  # Keep only reachable code and data in the binaries (optimised builds; the Debug and sanitizer
  # builds keep their flags, so they share the compiler cache with builds made before this).
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-ffunction-sections -fdata-sections)
    add_link_options(-Wl,--gc-sections)
  endif()
else()
  target_link_libraries(agent_protobuf_libs INTERFACE protobuf::libprotobuf)
  target_link_libraries(agent_grpc_libs INTERFACE gRPC::grpc++ protobuf::libprotobuf)
  target_link_libraries(agent_re2 INTERFACE PkgConfig::RE2)
  target_link_libraries(agent_zookeeper INTERFACE zookeeper_mt)
  target_link_libraries(agent_netloop INTERFACE PkgConfig::LIBEVENT PkgConfig::NGHTTP2)
endif()
