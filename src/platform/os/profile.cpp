#include "platform/os/profile.h"
