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

Other rewrites are for speed alone and compute the same values up to rounding:

- Given a detector input of unknown size, the importer multiplies the squeeze-and-
  excitation gates ([1, C, 1, 1] times [1, C, H, W]) in its general element-wise layer,
  which takes a fresh buffer the size of the feature map for each gate (62 MB on a
  phone screen, half a second per image); with a declared size it picks its per-channel
  scale layer, which computes the same products. The network still runs at whatever
  size it is fed.
- A convolution followed by a multiplication and an addition of single numbers (the
  learned scale of the backbone's blocks) becomes one convolution with those numbers
  folded into its weights and bias.
- The hard-swish activation, spelled out as Add, Clip, Mul and Div, and the learned
  scale and shift after it become one VelmoraHardSwishAffine node: one pass over the
  feature map instead of six.
- Depthwise convolutions wider than 3x3, which the importer runs without a fast path,
  become VelmoraDepthwiseConv nodes, with a hard-swish node right after them folded in.
- In the detector, which runs over the whole screen, dense 3x3 convolutions that keep
  the image's size become VelmoraConv3x3 nodes, and dense 1x1 convolutions
  VelmoraConv1x1 nodes, with a ReLU or a hard-swish node right after them folded in
  (the hard-swish is applied to each stretch of the output while it is in the caches,
  instead of in a pass of its own over the whole map).
- The detector head's 2x2 transposed convolutions of stride 2 become
  VelmoraConvTranspose2x2 nodes, with the bias added after them and the batch
  normalisation folded into their weights, and the ReLU or sigmoid after that as their
  activation.
- In the detector's squeeze-and-excitation blocks, x + x * gate becomes x * (gate + 1):
  one pass over the feature map and one map-sized buffer fewer for each.
- In the detector's neck, a nearest-neighbour upsampling to twice the size and the sum
  after it become one VelmoraUpsampleAdd node, which writes the sum over the larger
  map: the same values, without the upsampled copy.

The recognition graph also leaves out the softmax over the classes that ends it: the
engine decodes the scores before it, and works out the probabilities of the few steps
it keeps instead of the whole map's (most steps are blanks).

The Velmora node types are layers of the OCR engine (src/layers.hpp), which registers
them with OpenCV before it reads a model.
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


# Node types of the OCR engine's own layers (src/layers.hpp).
HARDSWISH_AFFINE = "VelmoraHardSwishAffine"
DEPTHWISE_CONV = "VelmoraDepthwiseConv"
CONV3X3 = "VelmoraConv3x3"
CONV1X1 = "VelmoraConv1x1"
CONV_TRANSPOSE2X2 = "VelmoraConvTranspose2x2"
UPSAMPLE_ADD = "VelmoraUpsampleAdd"
CONV_BLOCK = 4  # their output channels come in blocks of this many


class Graph:
    """Who produces and who reads each tensor, and the constants, of one graph."""

    def __init__(self, graph):
        self.g = graph
        self.consts = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
        self.readers = {}
        for n in graph.node:
            for i in n.input:
                self.readers.setdefault(i, []).append(n)
        for o in graph.output:
            self.readers.setdefault(o.name, []).append(None)

    def sole_reader(self, name, op_type):
        """The one node reading `name` when it is of `op_type`, else None."""
        r = self.readers.get(name, [])
        return r[0] if len(r) == 1 and r[0] is not None and r[0].op_type == op_type else None

    def scalar(self, name):
        v = self.consts.get(name)
        if v is None or v.size != 1 or v.dtype != np.float32:
            return None
        return float(v.reshape(-1)[0])

    def scalar_operand(self, node, var):
        """The single-number constant `node` combines with `var`, or None."""
        if len(node.input) != 2 or var not in node.input:
            return None
        other = node.input[1] if node.input[0] == var else node.input[0]
        return self.scalar(other)

    def add_initializer(self, name, value):
        self.g.initializer.append(numpy_helper.from_array(np.asarray(value, dtype=np.float32), name))
        self.consts[name] = value


def remove_nodes(graph, nodes, replace=None):
    """Drops `nodes` and puts each node of `replace` (by id) in its stead, in order."""
    gone = {id(n) for n in nodes}
    replace = replace or {}
    keep = [replace.get(id(n), n) for n in graph.node if id(n) not in gone]
    del graph.node[:]
    graph.node.extend(keep)


def scale_and_shift_after(gr, tensor):
    """The Mul and Add of single numbers reading `tensor` in turn, with their values,
    or None when `tensor` is not read by exactly that pair."""
    mul = gr.sole_reader(tensor, "Mul")
    if mul is None:
        return None
    scale = gr.scalar_operand(mul, tensor)
    add = gr.sole_reader(mul.output[0], "Add") if scale is not None else None
    shift = gr.scalar_operand(add, mul.output[0]) if add is not None else None
    if shift is None:
        return None
    return mul, add, scale, shift


def fold_conv_scale(model, namer):
    """Conv -> Mul(s) -> Add(a) becomes Conv with weights w*s and bias b*s + a."""
    g = model.graph
    gr = Graph(g)
    gone = []
    for n in g.node:
        if n.op_type != "Conv" or n.input[1] not in gr.consts or (len(n.input) > 2 and n.input[2] not in gr.consts):
            continue
        pair = scale_and_shift_after(gr, n.output[0])
        if pair is None:
            continue
        mul, add, scale, shift = pair
        w = gr.consts[n.input[1]].astype(np.float32)
        b = gr.consts[n.input[2]].astype(np.float32) if len(n.input) > 2 else np.zeros(w.shape[0], np.float32)
        wname, bname = namer("weight"), namer("bias")
        gr.add_initializer(wname, w * np.float32(scale))
        gr.add_initializer(bname, b * np.float32(scale) + np.float32(shift))
        del n.input[1:]
        n.input.extend([wname, bname])
        n.output[0] = add.output[0]
        gone += [mul, add]
    remove_nodes(g, gone)
    drop_dead(g)


def fuse_hardswish(model, namer):
    """x * Clip(x + 3, 0, 6) / 6, with the Mul(s) -> Add(a) after it if there is one,
    becomes one VelmoraHardSwishAffine node."""
    g = model.graph
    gr = Graph(g)
    gone = []
    replace = {}
    for n in g.node:
        if n.op_type != "Add" or len(n.input) != 2:
            continue
        x = next((i for i in n.input if i not in gr.consts), None)
        if x is None or gr.scalar_operand(n, x) != 3.0 or len(gr.readers.get(x, [])) != 2:
            continue
        clip = gr.sole_reader(n.output[0], "Clip")
        if clip is None or len(clip.input) != 1 or attr(clip, "min") != 0.0 or attr(clip, "max") != 6.0:
            continue
        mul = gr.sole_reader(clip.output[0], "Mul")
        if mul is None or sorted(mul.input) != sorted([x, clip.output[0]]):
            continue
        div = gr.sole_reader(mul.output[0], "Div")
        if div is None or div.input[0] != mul.output[0] or gr.scalar(div.input[1]) != 6.0:
            continue
        out, scale, shift = div.output[0], 1.0, 0.0
        pair = scale_and_shift_after(gr, out)
        if pair is not None:
            after_mul, after_add, scale, shift = pair
            out = after_add.output[0]
            gone += [after_mul, after_add]
        gone += [n, clip, mul]
        replace[id(div)] = helper.make_node(HARDSWISH_AFFINE, [x], [out], name=namer("hardswish"),
                                            scale=float(scale), shift=float(shift))
    remove_nodes(g, gone, replace)


def own_depthwise(model, namer):
    """Depthwise convolutions other than 3x3 become VelmoraDepthwiseConv nodes, with a
    VelmoraHardSwishAffine node that alone reads one folded in."""
    g = model.graph
    gr = Graph(g)
    gone = []
    for n in g.node:
        if n.op_type != "Conv" or n.input[1] not in gr.consts:
            continue
        w = gr.consts[n.input[1]]
        kernel = list(attr(n, "kernel_shape", list(w.shape[2:])))
        if w.ndim != 4 or w.shape[1] != 1 or attr(n, "group", 1) != w.shape[0] or kernel == [3, 3]:
            continue
        if list(attr(n, "dilations", [1, 1])) != [1, 1] or attr(n, "auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET"):
            continue
        fields = dict(kernel=kernel, step=list(attr(n, "strides", [1, 1])), padding=list(attr(n, "pads", [0, 0, 0, 0])))
        out = n.output[0]
        act = gr.sole_reader(out, HARDSWISH_AFFINE)
        if act is not None:
            fields.update(hardswish=1, scale=float(attr(act, "scale")), shift=float(attr(act, "shift")))
            out = act.output[0]
            gone.append(act)
        n.CopyFrom(helper.make_node(DEPTHWISE_CONV, list(n.input), [out], name=n.name or namer("depthwise"), **fields))
    remove_nodes(g, gone)


def own_dense(model, namer, kernel, pad, op_type, fold_relu, fold_hardswish=False):
    """Dense convolutions with a `kernel` x `kernel` kernel, stride 1 and `pad` pixels of
    padding all round become `op_type` nodes when their output channels fill its blocks,
    with a ReLU that alone reads one folded in if `fold_relu`, and a hard-swish node
    that alone reads one, with its scale and shift, if `fold_hardswish`."""
    g = model.graph
    gr = Graph(g)
    gone = []
    for n in g.node:
        if n.op_type != "Conv" or n.input[1] not in gr.consts:
            continue
        if len(n.input) > 2 and n.input[2] and n.input[2] not in gr.consts:
            continue
        w = gr.consts[n.input[1]]
        square = [kernel, kernel]
        if w.ndim != 4 or list(w.shape[2:]) != square or w.shape[0] % CONV_BLOCK or attr(n, "group", 1) != 1:
            continue
        if (list(attr(n, "kernel_shape", square)) != square or list(attr(n, "strides", [1, 1])) != [1, 1]
                or list(attr(n, "dilations", [1, 1])) != [1, 1] or list(attr(n, "pads", [0, 0, 0, 0])) != [pad] * 4
                or attr(n, "auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET")):
            continue
        fields = {}
        out = n.output[0]
        relu = gr.sole_reader(out, "Relu") if fold_relu else None
        hardswish = gr.sole_reader(out, HARDSWISH_AFFINE) if fold_hardswish and relu is None else None
        if relu is not None:
            fields["relu"] = 1
            out = relu.output[0]
            gone.append(relu)
        elif hardswish is not None:
            fields.update(hardswish=1, scale=float(attr(hardswish, "scale", 1.0)),
                          shift=float(attr(hardswish, "shift", 0.0)))
            out = hardswish.output[0]
            gone.append(hardswish)
        inputs = [i for i in n.input if i]
        n.CopyFrom(helper.make_node(op_type, inputs, [out], name=n.name or namer(op_type), **fields))
    remove_nodes(g, gone)


def fuse_gate_residual(model, namer):
    """x + x * g with a per-channel gate g ([1, C, 1, 1], the squeeze-and-excitation
    blocks of the detector's neck) becomes x * (g + 1): one pass over the feature map
    and one map-sized buffer instead of two."""
    g = model.graph
    gr = Graph(g)
    one = None
    replace = {}
    gone = []
    for n in g.node:
        if n.op_type != "Mul" or len(n.input) != 2:
            continue
        add = gr.sole_reader(n.output[0], "Add")
        if add is None or len(add.input) != 2:
            continue
        x = add.input[1] if add.input[0] == n.output[0] else add.input[0]
        if x not in n.input or x in gr.consts:
            continue
        gate = n.input[1] if n.input[0] == x else n.input[0]
        producer = next((p for p in g.node if gate in p.output), None)
        if gate == x or producer is None or producer.op_type != "HardSigmoid":
            continue
        if one is None:
            one = namer("one")
            gr.add_initializer(one, np.array(1.0, dtype=np.float32))
        gate1 = namer("gate")
        replace[id(n)] = helper.make_node("Add", [gate, one], [gate1], name=namer("gate_add"))
        replace[id(add)] = helper.make_node("Mul", [x, gate1], list(add.output), name=add.name or namer("gate_mul"))
    keep = [replace.get(id(n), n) for n in g.node]
    del g.node[:]
    g.node.extend(keep)


def own_upsample_add(model, namer):
    """A nearest-neighbour Resize to twice the height and width whose sum with another
    map alone reads it becomes one VelmoraUpsampleAdd node of the map and the small one."""
    g = model.graph
    gr = Graph(g)
    gone = []
    replace = {}
    for n in g.node:
        if n.op_type != "Resize" or len(n.input) != 3 or n.input[2] not in gr.consts:
            continue
        if (attr(n, "mode", b"nearest") not in (b"nearest", "nearest")
                or attr(n, "coordinate_transformation_mode", b"half_pixel") not in (b"asymmetric", "asymmetric")
                or attr(n, "nearest_mode", b"round_prefer_floor") not in (b"floor", "floor")
                or list(gr.consts[n.input[2]].reshape(-1)) != [1.0, 1.0, 2.0, 2.0]):
            continue
        add = gr.sole_reader(n.output[0], "Add")
        if add is None or len(add.input) != 2:
            continue
        other = add.input[1] if add.input[0] == n.output[0] else add.input[0]
        if other == n.output[0] or other in gr.consts:
            continue
        gone.append(n)
        replace[id(add)] = helper.make_node(UPSAMPLE_ADD, [other, n.input[0]], list(add.output),
                                            name=add.name or namer("upsample_add"))
    remove_nodes(g, gone, replace)
    drop_dead(g)


def own_conv_transpose(model, namer):
    """Transposed convolutions with a 2x2 kernel and a stride of 2 become
    VelmoraConvTranspose2x2 nodes, with what alone reads them folded in: an Add of one
    number per channel into the bias, a BatchNormalization into the weights and bias,
    then a Relu or a Sigmoid as the node's activation."""
    g = model.graph
    gr = Graph(g)
    gone = []
    for n in g.node:
        if n.op_type != "ConvTranspose" or n.input[1] not in gr.consts:
            continue
        if len(n.input) > 2 and n.input[2] and n.input[2] not in gr.consts:
            continue
        w = gr.consts[n.input[1]].astype(np.float64)
        if (w.ndim != 4 or list(w.shape[2:]) != [2, 2] or attr(n, "group", 1) != 1
                or list(attr(n, "kernel_shape", [2, 2])) != [2, 2] or list(attr(n, "strides", [1, 1])) != [2, 2]
                or list(attr(n, "dilations", [1, 1])) != [1, 1] or list(attr(n, "pads", [0, 0, 0, 0])) != [0] * 4
                or list(attr(n, "output_padding", [0, 0])) != [0, 0] or attr(n, "output_shape") is not None
                or attr(n, "auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET")):
            continue
        k = w.shape[1]
        b = (gr.consts[n.input[2]].astype(np.float64) if len(n.input) > 2 and n.input[2]
             else np.zeros(k, np.float64))
        out = n.output[0]
        add = gr.sole_reader(out, "Add")
        if add is not None and len(add.input) == 2:
            other = add.input[1] if add.input[0] == out else add.input[0]
            c = gr.consts.get(other)
            if c is not None and c.size in (1, k) and (c.size == 1 or c.ndim < 3 or list(c.shape[-2:]) == [1, 1]) \
                    and (c.ndim < 4 or c.shape[0] == 1):
                b = b + c.astype(np.float64).reshape(-1)
                out = add.output[0]
                gone.append(add)
        bn = gr.sole_reader(out, "BatchNormalization")
        if bn is not None and len(bn.output) == 1 and all(i in gr.consts for i in bn.input[1:5]):
            gamma, beta, mean, var = (gr.consts[i].astype(np.float64).reshape(-1) for i in bn.input[1:5])
            scale = gamma / np.sqrt(var + float(attr(bn, "epsilon", 1e-5)))
            w = w * scale.reshape(1, k, 1, 1)
            b = (b - mean) * scale + beta
            out = bn.output[0]
            gone.append(bn)
        fields = {}
        for op, name in (("Relu", "relu"), ("Sigmoid", "sigmoid")):
            act = gr.sole_reader(out, op)
            if act is not None:
                fields["activation"] = name
                out = act.output[0]
                gone.append(act)
                break
        wname, bname = namer("weight"), namer("bias")
        gr.add_initializer(wname, w.astype(np.float32))
        gr.add_initializer(bname, b.astype(np.float32))
        n.CopyFrom(helper.make_node(CONV_TRANSPOSE2X2, [n.input[0], wname, bname], [out],
                                    name=n.name or namer("conv_transpose"), **fields))
    remove_nodes(g, gone)
    drop_dead(g)


def rewrite_for_speed(model):
    namer = Namer(model.graph)
    fold_conv_scale(model, namer)
    fuse_hardswish(model, namer)
    own_depthwise(model, namer)
    return model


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
    rewrite_for_speed(model)
    namer = Namer(model.graph)
    own_dense(model, namer, 3, 1, CONV3X3, fold_relu=False)
    own_dense(model, namer, 1, 0, CONV1X1, fold_relu=True, fold_hardswish=True)
    own_conv_transpose(model, namer)
    fuse_gate_residual(model, namer)
    own_upsample_add(model, namer)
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

    # The softmax over the classes that ends the graph is left out (see above).
    last = next((n for n in g.node if g.output[0].name in n.output), None)
    if last is not None and last.op_type == "Softmax" and attr(last, "axis", -1) in (-1, 2):
        g.output[0].name = last.input[0]
        g.node.remove(last)

    set_input_shape(base, [1, 3, REC_HEIGHT, REC_WIDTH])
    out = g.output[0].type.tensor_type
    del out.shape.dim[:]
    del g.value_info[:]
    drop_dead(g)
    return rewrite_for_speed(base)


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
