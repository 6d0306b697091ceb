#include "config/config_connection.h"
