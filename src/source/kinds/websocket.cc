// The kind is its row so far: until its subscriber (the row's `run` hook)
// arrives in this file, its runner answers "没有运行适配器" from kind.cc.

#include "src/source/kinds/websocket.h"
