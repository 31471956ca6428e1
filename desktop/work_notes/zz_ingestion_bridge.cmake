# Builds the ingestion and processing rooms until they have their own CMakeLists.txt.
include(${CMAKE_CURRENT_LIST_DIR}/../ingestion/agent_tools.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../ingestion/sessions.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../processing/cards.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../ingestion/chat_export.cmake)
