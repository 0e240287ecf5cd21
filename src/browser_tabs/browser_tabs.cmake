# The browser-tab server: Boost.Beast over Asio.
find_package(Boost 1.74 REQUIRED)
target_link_libraries(tunewell_lib PUBLIC Boost::headers)
