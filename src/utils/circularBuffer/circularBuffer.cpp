#include "utils/circularBuffer/circularBuffer.hpp"
