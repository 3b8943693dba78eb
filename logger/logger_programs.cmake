# The module both loggers share, and ad_logger's own main module. Kept out of
# this directory's CMakeLists.txt, which belongs to the block writer.
if(TARGET log_block)
  add_library(log_logger STATIC ${CMAKE_CURRENT_LIST_DIR}/LOG_Logger.cpp)
  target_include_directories(log_logger PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(log_logger PUBLIC log_block ads1256_logger_form)

  add_executable(ad_logger ${CMAKE_CURRENT_LIST_DIR}/ad_logger.cpp)
  target_link_libraries(ad_logger PRIVATE log_logger)
endif()
