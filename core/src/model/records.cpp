#include "model/records.hpp"

// Conversions of the records; JSON reading and writing are in json_read.cpp / json_write.cpp.
namespace ostrevan {}
