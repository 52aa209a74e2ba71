add_library(qor_sql_access ${CMAKE_CURRENT_LIST_DIR}/access_path.cc)
target_link_libraries(qor_sql_access PUBLIC qor_sql_parser qor_sql_conditions qor_field_codec)
qor_test(access_path_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/access_path_test.cc LIBS qor_sql_access)
