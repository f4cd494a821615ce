// The reference check of a description (ReferenceCheck.h).
#include "ReferenceCheck.h"

#include <arv.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "GenApi.h"

namespace GenApi
{

namespace
{

std::string NodeName(ArvGcNode* node)
{
    if (ARV_IS_GC_FEATURE_NODE(node))
        if (const char* name = arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(node)))
            return name;
    const char* element = arv_dom_node_get_node_name(ARV_DOM_NODE(node));
    return std::string("<") + (element ? element : "?") + ">";
}

// Names are made only for a refusal: a large description has hundreds of thousands of nodes.
using Nodes = std::vector<ArvGcNode*>;

// One graph over the description's nodes: the nodes each node refers to.
class ReferenceGraph
{
public:
    explicit ReferenceGraph(const char* kind) : m_kind(kind) {}

    void Link(uint32_t from, uint32_t to, size_t nodes)
    {
        if (m_links.size() < nodes)
            m_links.resize(nodes);
        m_links[from].push_back(to);
    }

    // Depth-first over every node, without recursion (a hostile chain is as deep as the description is
    // long); each node and link is taken once. A link to a node on the current path closes a cycle; a
    // path, or a chain below a node already walked, longer than the bound is too deep.
    void Check(const Nodes& all) const
    {
        enum : uint8_t
        {
            Unvisited,
            OnPath,
            Done
        };
        const size_t nodes = m_links.size();
        std::vector<uint8_t> state(nodes, Unvisited);
        std::vector<uint32_t> depth(nodes, 0);
        struct Step
        {
            uint32_t node;
            uint32_t nextLink;
        };
        std::vector<Step> path;
        auto deeper = [&](uint32_t node, uint32_t below) {
            if (below + 1 > depth[node])
                depth[node] = below + 1;
            if (depth[node] > MAX_REFERENCE_DEPTH)
                TooDeep(all, node);
        };
        for (uint32_t root = 0; root < nodes; ++root)
        {
            if (state[root] != Unvisited)
                continue;
            state[root] = OnPath;
            path.push_back({root, 0});
            while (!path.empty())
            {
                const uint32_t node = path.back().node;
                if (path.back().nextLink < m_links[node].size())
                {
                    const uint32_t next = m_links[node][path.back().nextLink++];
                    if (state[next] == OnPath)
                        Cycle(all, path, next);
                    if (state[next] == Done)
                    {
                        deeper(node, depth[next]);
                        continue;
                    }
                    if (path.size() > MAX_REFERENCE_DEPTH)
                        TooDeep(all, path.front().node);
                    state[next] = OnPath;
                    path.push_back({next, 0});
                    continue;
                }
                state[node] = Done;
                path.pop_back();
                if (!path.empty())
                    deeper(path.back().node, depth[node]);
            }
        }
    }

private:
    template <typename Path>
    [[noreturn]] void Cycle(const Nodes& all, const Path& path, uint32_t closing) const
    {
        // The cycle runs from the closing node's place on the path to its end; a long one is cut.
        constexpr size_t SHOWN = 8;
        size_t first = path.size();
        while (first > 0 && path[first - 1].node != closing)
            --first;
        std::vector<uint32_t> cycle;
        for (size_t i = first - 1; i < path.size(); ++i)
            cycle.push_back(path[i].node);
        cycle.push_back(closing);
        std::string chain;
        for (size_t i = 0; i < cycle.size(); ++i)
        {
            if (cycle.size() > SHOWN && i == SHOWN - 1)
            {
                chain += " -> ...";
                i = cycle.size() - 1;
            }
            chain += (chain.empty() ? "" : " -> ") + NodeName(all[cycle[i]]);
        }
        throw GenericException("the node " + Quoted(NodeName(all[closing])) + " refers back to itself through its " +
                               m_kind + " (" + chain + ")");
    }

    [[noreturn]] void TooDeep(const Nodes& all, uint32_t node) const
    {
        throw GenericException(std::string("the node ") + Quoted(NodeName(all[node])) + " nests its " + m_kind +
                               " deeper than " + std::to_string(MAX_REFERENCE_DEPTH) + " levels");
    }

    static std::string Quoted(const std::string& name) { return "'" + name + "'"; }

    const char* m_kind;
    std::vector<std::vector<uint32_t>> m_links;
};

}  // namespace

void CheckReferences(_ArvGc* genicam)
{
    ArvDomElement* document = arv_dom_document_get_document_element(ARV_DOM_DOCUMENT(genicam));
    if (!document)
        return;

    std::unordered_map<ArvGcNode*, uint32_t> index;
    Nodes nodes;
    auto indexOf = [&](ArvGcNode* node) {
        const auto [known, added] = index.emplace(node, static_cast<uint32_t>(nodes.size()));
        if (added)
            nodes.push_back(node);
        return known->second;
    };
    ReferenceGraph categories("categories");
    ReferenceGraph selections("selections");
    ReferenceGraph references("references");

    // Every element once, in document order; a property element belongs to the nearest enclosing
    // feature (an entry's own properties to the entry, not to its enumeration).
    struct Pending
    {
        ArvDomNode* node;
        ArvGcNode* owner;
    };
    std::vector<Pending> pending;
    // Children go on the stack last first, so that nodes are numbered (and walked) in document order.
    auto pushChildren = [&](ArvDomNode* parent, ArvGcNode* owner) {
        const size_t mark = pending.size();
        for (ArvDomNode* child = arv_dom_node_get_first_child(parent); child;
             child = arv_dom_node_get_next_sibling(child))
            pending.push_back({child, owner});
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
    };
    pushChildren(ARV_DOM_NODE(document), nullptr);
    while (!pending.empty())
    {
        const Pending item = pending.back();
        pending.pop_back();
        if (ARV_IS_GC_PROPERTY_NODE(item.node))
        {
            auto* property = ARV_GC_PROPERTY_NODE(item.node);
            const ArvGcPropertyNodeType type = arv_gc_property_node_get_node_type(property);
            if (!item.owner || type <= ARV_GC_PROPERTY_NODE_TYPE_P_UNKNONW ||
                type == ARV_GC_PROPERTY_NODE_TYPE_P_INVALIDATOR)
                continue;
            ArvGcNode* target = arv_gc_property_node_get_linked_node(property);
            if (!target)
                continue;  // a dangling name fails when it is evaluated, it cannot loop
            const uint32_t from = indexOf(item.owner), to = indexOf(target);
            ReferenceGraph& graph = type == ARV_GC_PROPERTY_NODE_TYPE_P_FEATURE    ? categories
                                    : type == ARV_GC_PROPERTY_NODE_TYPE_P_SELECTED ? selections
                                                                                   : references;
            graph.Link(from, to, nodes.size());
            continue;
        }
        ArvGcNode* owner = item.owner;
        if (ARV_IS_GC_FEATURE_NODE(item.node))
        {
            ArvGcNode* node = ARV_GC_NODE(item.node);
            indexOf(node);
            // A struct entry is read through its register's address, port and length.
            if (ARV_IS_GC_STRUCT_ENTRY_NODE(item.node) && item.owner)
            {
                const uint32_t entry = indexOf(node), reg = indexOf(item.owner);
                references.Link(entry, reg, nodes.size());
            }
            owner = node;
        }
        pushChildren(item.node, owner);
    }
    categories.Check(nodes);
    selections.Check(nodes);
    references.Check(nodes);
}

}  // namespace GenApi
