#include "base/any.h"
