# The netlink helpers of libmnl, our own (cmake/target-mnl/mnl.c), for the
# router's static zetd: Debian ships libnetfilter_queue.a but no libmnl.a.
# scripts/build-mipsel builds them for the target; here they are built
# wherever libmnl's header and libnetfilter_queue.a are found, so that
# tests/mnl checks them against Debian's libmnl (loaded beside them, in a
# dynamic build without sanitizers) and under libnetfilter_queue's builders.
find_path(MNL_INCLUDE_DIR libmnl/libmnl.h)
find_library(NFQ_STATIC_LIBRARY libnetfilter_queue.a)
if(MNL_INCLUDE_DIR AND NFQ_STATIC_LIBRARY)
  enable_language(C)
  # Objects, not an archive: libnetfilter_queue.a, linked after them, needs them.
  add_library(zet_mnl OBJECT cmake/target-mnl/mnl.c)
  target_include_directories(zet_mnl SYSTEM PUBLIC ${MNL_INCLUDE_DIR})
  target_link_libraries(zet_mnl PUBLIC ${NFQ_STATIC_LIBRARY} ${CMAKE_DL_LIBS})
  if(NOT ZET_STATIC AND NOT ZET_SANITIZE)
    target_compile_definitions(zet_mnl INTERFACE ZET_MNL_REFERENCE="libmnl.so.0")
  endif()
endif()
