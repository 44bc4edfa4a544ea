// Failing one Vulkan call of a device at a time, through the device's
// function table (vulkan/vk_fn.h): every entry that answers a VkResult is
// replaced by one that counts the calls and answers VK_FAULT_RESULT for the
// chosen one, without calling the driver; all others reach the loader.
//
// vk_fault_each runs an operation once per call it makes, failing the first,
// then the second, and so on, and finally once with nothing failing; so every
// failure road of a creation is walked, and the fixture's check for objects
// left undestroyed at device destruction covers each of them.
#pragma once
#include <functional>
#include <string>
#include <vulkan/vulkan.h>

// What the failing call answers.
constexpr VkResult VK_FAULT_RESULT = VK_ERROR_OUT_OF_DEVICE_MEMORY;

// Puts the counting entries into the device's table (which must be registered).
void vk_fault_install(VkDevice device);
// Gives the device back the loader's functions.
void vk_fault_remove(VkDevice device);
// Restarts the count; the n-th call from now fails (0: none fails).
void vk_fault_arm(int n);
// Whether the armed call was reached (and failed) since vk_fault_arm.
bool vk_fault_fired(void);
// The calls counted since vk_fault_arm.
int vk_fault_calls(void);

// Installs the entries, runs `run(n)` with call n failing for n = 1, 2, ...
// until a run in which the armed call is not reached, removes the entries and
// returns the number of calls that whole last run made. `run` checks its own
// results (vk_fault_fired tells a failing run from the whole one). Gives up
// with a test failure after `limit` runs.
int vk_fault_each(VkDevice device, const std::function<void(int n)> &run, int limit = 256);

// The usual form of a creation's walk: `create` makes the object into *out
// (set to a non-null mark before each run) and gives its result; each
// failing run must answer VK_FAULT_RESULT and leave *out null, and the whole
// run must answer 0, its object going to `destroy`. Failures name `what`
// and the call. Returns the calls of the whole run.
int vk_fault_each_create(VkDevice device, const std::string &what, const std::function<int(void **out)> &create,
                         const std::function<void(void *object)> &destroy);

// Only queue submissions: the device's next n QueueSubmit calls answer
// VK_FAULT_RESULT without reaching the driver, later ones reach it; n = 0
// gives the device the loader's entry back. The count left shows whether
// the failing calls were reached.
void vk_fault_submits(VkDevice device, int n);
int vk_fault_submits_left(void);
