#include "src/grok/match/engine.h"
