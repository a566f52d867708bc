#!/usr/bin/python3
"""Rewrites the PP-OCRv4 detection and recognition models so that OpenCV 4.6's ONNX
importer reads them and computes what the original graphs compute.

    rewrite_models.py det IN OUT
    rewrite_models.py rec IN OUT

The importer cannot follow shapes computed at run time, reads Clip bounds only as
attributes, broadcasts a constant operand along axis 1 instead of the last axis, and
has no ReduceMean over the last axis of a 3-D tensor. Each rewrite below replaces one
such construct by an equivalent one the importer handles. The output depends on the
input alone: same model in, same bytes out.

One rewrite is for speed alone: given a detector input of unknown size, the importer
multiplies the squeeze-and-excitation gates ([1, C, 1, 1] times [1, C, H, W]) in its
general element-wise layer, which takes a fresh buffer the size of the feature map for
each gate (62 MB on a phone screen, half a second per image); with a declared size it
picks its per-channel scale layer, which computes the same products. The network still
runs at whatever size it is fed.
"""

import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference, TensorProto

# Input widths at which the recognition graph's computed shapes are solved; the one
# entry of a target that differs between them is the sequence length and becomes -1.
PROBE_WIDTHS = (320, 640, 1280)
REC_HEIGHT = 48
REC_WIDTH = 320
# The detector input size declared to the importer; any fixed size will do.
DET_DECLARED_SIDE = 640


def constant_value(node):
    for a in node.attribute:
        if a.name == "value":
            return numpy_helper.to_array(a.t)
    raise ValueError(f"Constant {node.name} without a tensor value")


def constants_to_initializers(graph):
    """Turns Constant nodes into initializers so shape inference sees their values."""
    keep = []
    for n in graph.node:
        if n.op_type == "Constant":
            graph.initializer.append(numpy_helper.from_array(constant_value(n), n.output[0]))
        else:
            keep.append(n)
    del graph.node[:]
    graph.node.extend(keep)


def attr(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def eval_small(node, inputs):
    """Evaluates the integer shape-arithmetic ops these graphs use; None if unsupported."""
    op = node.op_type
    if op == "Cast":
        to = attr(node, "to")
        return [inputs[0].astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[to])]
    if op == "Slice":
        data = inputs[0]
        if len(inputs) > 1:
            starts, ends = inputs[1], inputs[2]
            axes = inputs[3] if len(inputs) > 3 else list(range(len(starts)))
            steps = inputs[4] if len(inputs) > 4 else [1] * len(starts)
        else:
            starts, ends = attr(node, "starts"), attr(node, "ends")
            axes = attr(node, "axes", list(range(len(starts))))
            steps = [1] * len(starts)
        index = [slice(None)] * data.ndim
        for s, e, a, st in zip(starts, ends, axes, steps):
            index[int(a)] = slice(int(s), int(e), int(st))
        return [data[tuple(index)]]
    if op == "Concat":
        return [np.concatenate(inputs, axis=attr(node, "axis"))]
    if op == "Squeeze":
        return [np.squeeze(inputs[0], axis=tuple(attr(node, "axes")))]
    if op == "Unsqueeze":
        out = inputs[0]
        for a in sorted(attr(node, "axes")):
            out = np.expand_dims(out, a)
        return [out]
    if op == "Gather":
        return [np.take(inputs[0], inputs[1], axis=attr(node, "axis", 0))]
    return None


def tensor_shapes(model):
    inferred = shape_inference.infer_shapes(model)
    shapes = {}
    g = inferred.graph
    for vi in list(g.value_info) + list(g.input) + list(g.output):
        dims = vi.type.tensor_type.shape.dim
        if all(d.HasField("dim_value") for d in dims) and vi.type.tensor_type.HasField("shape"):
            shapes[vi.name] = [d.dim_value for d in dims]
    for init in g.initializer:
        shapes[init.name] = list(init.dims)
    return shapes


def fold_shapes(model):
    """Folds Shape nodes and the integer arithmetic that hangs off them into constants,
    re-running shape inference until nothing more folds. Returns the final shapes."""
    g = model.graph
    while True:
        shapes = tensor_shapes(model)
        consts = {i.name: numpy_helper.to_array(i) for i in g.initializer}
        folded = False
        keep = []
        for n in g.node:
            out = None
            if n.op_type == "Shape" and n.input[0] in shapes:
                out = [np.array(shapes[n.input[0]], dtype=np.int64)]
            elif n.op_type != "Constant" and all(i in consts for i in n.input) and n.input:
                # Only small index arithmetic: weights stay as they are.
                if all(consts[i].size <= 16 for i in n.input):
                    out = eval_small(n, [consts[i] for i in n.input])
            if out is None:
                keep.append(n)
                continue
            for name, value in zip(n.output, out):
                g.initializer.append(numpy_helper.from_array(np.asarray(value), name))
                consts[name] = value
            folded = True
        del g.node[:]
        g.node.extend(keep)
        if not folded:
            return tensor_shapes(model)


def set_input_shape(model, dims):
    t = model.graph.input[0].type.tensor_type
    del t.shape.dim[:]
    for d in dims:
        t.shape.dim.add().dim_value = d


def drop_dead(graph):
    """Deletes nodes and initializers no graph output depends on."""
    needed = {o.name for o in graph.output}
    live = []
    for n in reversed(graph.node):
        if any(o in needed for o in n.output):
            live.append(n)
            needed.update(i for i in n.input if i)
    live.reverse()
    del graph.node[:]
    graph.node.extend(live)
    inits = [i for i in graph.initializer if i.name in needed]
    del graph.initializer[:]
    graph.initializer.extend(inits)
    vis = [v for v in graph.value_info if v.name in needed]
    del graph.value_info[:]
    graph.value_info.extend(vis)


class Namer:
    def __init__(self, graph):
        self.used = {n.name for n in graph.node} | {o for n in graph.node for o in n.output}
        self.used |= {i.name for i in graph.initializer} | {i.name for i in graph.input}
        self.count = 0

    def __call__(self, stem):
        while True:
            self.count += 1
            name = f"vm.{stem}.{self.count}"
            if name not in self.used:
                self.used.add(name)
                return name


def add_const(graph, namer, stem, value):
    name = namer(stem)
    graph.initializer.append(numpy_helper.from_array(np.asarray(value), name))
    return name


def rewrite_det(model):
    g = model.graph
    constants_to_initializers(g)
    consts = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    for n in g.node:
        if n.op_type != "Clip" or len(n.input) == 1:
            continue
        bounds = list(n.input[1:]) + [""] * (3 - len(n.input))
        if not all(b == "" or b in consts for b in bounds):
            continue
        lo, hi = bounds
        del n.input[1:]
        if lo:
            n.attribute.append(helper.make_attribute("min", float(consts[lo].reshape(-1)[0])))
        if hi:
            n.attribute.append(helper.make_attribute("max", float(consts[hi].reshape(-1)[0])))
    drop_dead(g)
    set_input_shape(model, [1, 3, DET_DECLARED_SIDE, DET_DECLARED_SIDE])
    return model


def probe_rec(model, width):
    m = onnx.ModelProto()
    m.CopyFrom(model)
    constants_to_initializers(m.graph)
    set_input_shape(m, [1, 3, REC_HEIGHT, width])
    shapes = fold_shapes(m)
    return m, shapes


def merge_targets(per_width):
    """One shape per tensor: entries equal at every probe width stay, varying ones are -1."""
    merged = {}
    for name in per_width[0]:
        rows = [pw.get(name) for pw in per_width]
        if any(r is None or len(r) != len(rows[0]) for r in rows):
            raise ValueError(f"shape of {name} not solved at every probe width")
        target = [col[0] if len(set(col)) == 1 else -1 for col in zip(*rows)]
        merged[name] = target
    return merged


def rewrite_rec(model):
    probes = [probe_rec(model, w) for w in PROBE_WIDTHS]
    base, base_shapes = probes[0]
    g = base.graph

    # Every tensor's shape with the sequence axis as -1, from the three probes.
    names = [n for n in base_shapes if all(n in s for _, s in probes)]
    targets = merge_targets([{n: s[n] for n in names} for _, s in probes])

    namer = Namer(g)
    consts = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    out_nodes = []
    for n in g.node:
        op = n.op_type
        if op == "Shape":
            raise ValueError(f"Shape node {n.name} left after folding")
        if op in ("Reshape", "Squeeze", "Unsqueeze"):
            # Rewrites 2 and 5: a constant target solved from the probes.
            solved = targets[n.output[0]]
            if solved.count(-1) > 1:
                raise ValueError(f"{n.output[0]} varies in more than one dimension")
            target = add_const(g, namer, "shape", np.array(solved, dtype=np.int64))
            out_nodes.append(helper.make_node("Reshape", [n.input[0], target], list(n.output),
                                              name=n.name or namer("reshape")))
            continue
        if op == "ReduceMean" and attr(n, "axes") in ([-1], [len(targets[n.input[0]]) - 1]) \
                and attr(n, "keepdims", 1) == 1 and len(targets[n.input[0]]) == 3:
            # Rewrite 4: the mean over the last axis as a product with a column of 1/C.
            c = targets[n.input[0]][-1]
            ones = add_const(g, namer, "mean", np.full((c, 1), 1.0 / c, dtype=np.float32))
            out_nodes.append(helper.make_node("MatMul", [n.input[0], ones], list(n.output),
                                              name=n.name or namer("matmul")))
            continue
        if op in ("Mul", "Add", "Sub", "Div") and len(n.input) == 2:
            a, b = n.input
            var, const = (a, b) if b in consts else (b, a) if a in consts else (None, None)
            if var is not None and var not in consts:
                shape = targets.get(var)
                cval = consts[const]
                if shape is not None and len(shape) == 3 and shape[0] == 1 and shape[1] == -1 \
                        and cval.size == shape[2] and cval.size > 1:
                    # Rewrite 3: as a 2-D [L, C] tensor the constant meets its own axis.
                    c = shape[2]
                    flat = namer("flat")
                    to2 = add_const(g, namer, "shape", np.array([-1, c], dtype=np.int64))
                    back = add_const(g, namer, "shape", np.array([1, -1, c], dtype=np.int64))
                    cflat = add_const(g, namer, "const", cval.reshape(c).astype(cval.dtype))
                    res = namer("res")
                    out_nodes.append(helper.make_node("Reshape", [var, to2], [flat], name=namer("reshape")))
                    ins = [flat, cflat] if var == a else [cflat, flat]
                    out_nodes.append(helper.make_node(op, ins, [res], name=n.name or namer(op.lower())))
                    out_nodes.append(helper.make_node("Reshape", [res, back], list(n.output),
                                                      name=namer("reshape")))
                    continue
        out_nodes.append(n)
    del g.node[:]
    g.node.extend(out_nodes)

    set_input_shape(base, [1, 3, REC_HEIGHT, REC_WIDTH])
    out = g.output[0].type.tensor_type
    del out.shape.dim[:]
    del g.value_info[:]
    drop_dead(g)
    return base


def main(argv):
    if len(argv) != 4 or argv[1] not in ("det", "rec"):
        sys.stderr.write(__doc__)
        return 2
    model = onnx.load(argv[2])
    model = rewrite_det(model) if argv[1] == "det" else rewrite_rec(model)
    with open(argv[3], "wb") as f:
        f.write(model.SerializeToString())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
