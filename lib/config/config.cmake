# Dictionary and configuration store.
list(APPEND LIB_SOURCES
)
