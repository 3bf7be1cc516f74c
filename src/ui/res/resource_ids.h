/*
 * Defines the numeric resource identifier 1 under a shared name.
 */
#pragma once
#define IDI_CORVALENT 1
