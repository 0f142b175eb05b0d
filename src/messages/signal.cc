#include "messages/signal.h"
