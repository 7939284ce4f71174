#pragma once

#include "virtual_hid_device_driver/hid_report/pointing_input.hpp"
#include "virtual_hid_device_service/client.hpp"
#include "virtual_hid_device_service/constants.hpp"
#include "virtual_hid_device_service/request.hpp"
#include "virtual_hid_device_service/response.hpp"
