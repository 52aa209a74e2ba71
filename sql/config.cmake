# Reading the provider's configuration file (oledb.ini). Included from sql/CMakeLists.txt.
add_library(qor_sql_config ${CMAKE_CURRENT_LIST_DIR}/config.cc)
target_link_libraries(qor_sql_config PUBLIC qor_profile)
qor_test(config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cc LIBS qor_sql_config)
