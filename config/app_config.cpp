#include "config/app_config.h"
