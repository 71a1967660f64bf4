// Node-mask walks.
#include <karvo/kernel.h>
#include <karvo/nodemask.h>

extern "C" int __next_node_in(int node, const nodemask_t *srcp)
{
    int ret = __next_node(node, srcp);

    // When no set node follows node, the walk wraps to the mask's first set node.
    if (ret == MAX_NUMNODES)
        ret = __first_node(srcp);
    return ret;
}
