#include "sim_board.h"
