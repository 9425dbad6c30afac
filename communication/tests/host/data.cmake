# Data-channel tests: the host link against a scripted device built on the
# device end's socket layer, so these link both link libraries.
zok_add_tests_glob(link_host_data ${CMAKE_CURRENT_LIST_DIR}/data
  LIBS zok_link_host zok_link_target $<TARGET_NAME_IF_EXISTS:zok_testkit> OpenSSL::SSL OpenSSL::Crypto)
