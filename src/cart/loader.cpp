#include "cart/cart.h"

cart_state_t cart_state;
