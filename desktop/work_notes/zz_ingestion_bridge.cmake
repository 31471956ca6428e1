# Builds the chat-export room until desktop/ingestion has its own CMakeLists.txt.
include(${CMAKE_CURRENT_LIST_DIR}/../ingestion/chat_export.cmake)
