/*
 * Replaces entries of a device's function table so that chosen Vulkan calls fail without reaching
 * the driver. The counting entries share one counter, so the armed number counts calls across all
 * replaced functions in the order they are made. The walkers arm 1, 2, 3 and so on around a
 * caller's operation; the submit switch at the end has its own counter and replaces a single
 * entry.
 */
#include "support/vk_fault.h"

#include <gtest/gtest.h>
#include <type_traits>

#include "vulkan/vk_fn.h"

namespace {

int g_armed, g_count;
bool g_fired;

// Counts one call; true when it is the armed one.
bool due(void)
{
    // The count goes up before the comparison, so an armed 0 never matches, and a passed number
    // cannot match again until the next arming.
    if (++g_count != g_armed)
        return false;
    g_fired = true;
    return true;
}

template <class F> struct answers_result : std::false_type {};
template <class... A> struct answers_result<VkResult(VKAPI_PTR *)(A...)> : std::true_type {};

// The counting entry of one table field.
template <auto Field, class F> struct counted;
// Field is a template argument, so each table entry gets its own function and can find its loader
// counterpart without extra state.
template <auto Field, class... A> struct counted<Field, VkResult(VKAPI_PTR *)(A...)> {
    static VkResult VKAPI_CALL call(A... args)
    {
        if (due())
            return VK_FAULT_RESULT;
        return (ml_vk_fn_loader()->*Field)(args...);
    }
};

template <auto Field, class F> void put(ml_vk_fn *table)
{
    // The branch must be constexpr: counted has no definition for functions that return something
    // else.
    if constexpr (answers_result<F>::value)
        table->*Field = counted<Field, F>::call;
}

} // namespace

void vk_fault_install(VkDevice device)
{
    ml_vk_fn *table = ml_vk_fn_edit(device);
    ASSERT_NE(table, nullptr) << "the device has no function table";
#define VK_FAULT_PUT(name) put<&ml_vk_fn::name, PFN_vk##name>(table);
    ML_VK_FN_LIST(VK_FAULT_PUT)
#undef VK_FAULT_PUT
}

void vk_fault_remove(VkDevice device)
{
    if (ml_vk_fn *table = ml_vk_fn_edit(device))
        *table = *ml_vk_fn_loader();
}

void vk_fault_arm(int n)
{
    g_armed = n;
    g_count = 0;
    g_fired = false;
}

bool vk_fault_fired(void) { return g_fired; }

int vk_fault_calls(void) { return g_count; }

int vk_fault_each(VkDevice device, const std::function<void(int n)> &run, int limit)
{
    vk_fault_install(device);
    int calls = -1;
    // An operation of 3 calls fails at n = 1, 2 and 3; at n = 4 the count stops at 3, nothing
    // fires and 3 is returned.
    for (int n = 1; n <= limit; n++) {
        vk_fault_arm(n);
        run(n);
        if (!vk_fault_fired()) {
            calls = vk_fault_calls();
            break;
        }
    }
    vk_fault_arm(0);
    vk_fault_remove(device);
    EXPECT_GE(calls, 0) << "still failing after " << limit << " runs";
    return calls;
}

int vk_fault_each_create(VkDevice device, const std::string &what, const std::function<int(void **out)> &create,
                         const std::function<void(void *object)> &destroy)
{
    return vk_fault_each(device, [&](int n) {
        // The non-null mark shows whether create really cleared its output on failure.
        void *out = (void *)1;
        const int r = create(&out);
        if (vk_fault_fired()) {
            EXPECT_EQ(r, VK_FAULT_RESULT) << what << ", call " << n;
            EXPECT_EQ(out, nullptr) << what << ", call " << n;
        } else {
            EXPECT_EQ(r, 0) << what;
            destroy(out);
        }
    });
}

namespace {

int g_submits_to_fail;

VKAPI_ATTR VkResult VKAPI_CALL failing_submit(VkQueue queue, uint32_t count, const VkSubmitInfo *submits, VkFence fence)
{
    if (g_submits_to_fail > 0) {
        g_submits_to_fail--;
        return VK_FAULT_RESULT;
    }
    return ml_vk_fn_loader()->QueueSubmit(queue, count, submits, fence);
}

} // namespace

void vk_fault_submits(VkDevice device, int n)
{
    ml_vk_fn *table = ml_vk_fn_edit(device);
    if (!table)
        return;
    g_submits_to_fail = n;
    table->QueueSubmit = n > 0 ? failing_submit : ml_vk_fn_loader()->QueueSubmit;
}

int vk_fault_submits_left(void) { return g_submits_to_fail; }
