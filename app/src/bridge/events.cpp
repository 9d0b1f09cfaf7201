#include "bridge/events.hpp"
