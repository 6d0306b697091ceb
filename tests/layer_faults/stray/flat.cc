#include "core/instance.h"
