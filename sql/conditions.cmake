add_library(qor_sql_conditions condition_eval.cc)
target_link_libraries(qor_sql_conditions PUBLIC qor_text)
qor_test(condition_eval_test SOURCES condition_eval_test.cc LIBS qor_sql_conditions)

add_library(qor_sql_rows row_store.cc)
target_link_libraries(qor_sql_rows PUBLIC qor_sql_conditions)
qor_test(row_store_test SOURCES row_store_test.cc LIBS qor_sql_rows)

add_library(qor_sql_where ${CMAKE_CURRENT_LIST_DIR}/conditions.cc)
target_link_libraries(qor_sql_where PUBLIC qor_sql_conditions qor_sql_parser qor_field_codec)
qor_test(conditions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/conditions_test.cc LIBS qor_sql_where)

add_library(qor_sql_fetch ${CMAKE_CURRENT_LIST_DIR}/fetch_list.cc)
target_link_libraries(qor_sql_fetch PUBLIC qor_sql_parser qor_text)
qor_test(fetch_list_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fetch_list_test.cc LIBS qor_sql_fetch)

add_library(qor_sql_scan ${CMAKE_CURRENT_LIST_DIR}/scan.cc)
target_link_libraries(qor_sql_scan PUBLIC qor_sql_where qor_sql_fetch qor_sql_rows qor_sql_access qor_link)

add_library(qor_sql_dispatch ${CMAKE_CURRENT_LIST_DIR}/dispatch.cc ${CMAKE_CURRENT_LIST_DIR}/join.cc)
target_link_libraries(qor_sql_dispatch PUBLIC qor_sql_scan)
