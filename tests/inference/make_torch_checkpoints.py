#!/usr/bin/env python3
"""Writes checkpoints in the layout of torch.save (a zip of stored entries around a pickle whose
tensors name their storages by persistent id), with only the standard library and NumPy, plus
damaged and hostile variants. Usage: make_torch_checkpoints.py <output folder>

The pickles come from pickle.Pickler itself: stand-in modules named like torch's make it emit the
same GLOBALs torch.save does (checked against PyTorch's own output with pickletools.dis).
expected.json lists, for every good file, each tensor's dtype, shape and values in row-major order.
"""

import collections
import dataclasses
import enum
import io
import json
import os
import pickle
import struct
import sys
import types
import zipfile

import numpy as np


def stand_in_module(name):
    module = types.ModuleType(name)
    sys.modules[name] = module
    parent, _, child = name.rpartition('.')
    if parent:
        setattr(sys.modules[parent], child, module)
    return module


def publish(module, obj=None, name=None):
    """Makes `obj` importable as module.name, so pickle refers to it by that GLOBAL."""
    if obj is None:
        return lambda obj: publish(module, obj)
    name = name or obj.__name__
    obj.__module__ = module.__name__
    obj.__qualname__ = name
    setattr(module, name, obj)
    return obj


torch = stand_in_module('torch')
torch_utils = stand_in_module('torch._utils')
torch_version = stand_in_module('torch.torch_version')
for name in ('pyannote', 'pyannote.audio', 'pyannote.audio.core'):
    stand_in_module(name)
pyannote_task = stand_in_module('pyannote.audio.core.task')


def _never_called(*args):
    raise RuntimeError('a stand-in is only pickled by reference')


for name in ('_rebuild_tensor_v2', '_rebuild_parameter', '_rebuild_parameter_with_state'):
    publish(torch_utils, types.FunctionType(_never_called.__code__, {}, name), name)

# name used in the file, NumPy type of the logical values, how the bytes are written
DTYPES = {
    'F32': ('FloatStorage', np.float32),
    'F16': ('HalfStorage', np.float16),
    'BF16': ('BFloat16Storage', None),
    'F64': ('DoubleStorage', np.float64),
    'I64': ('LongStorage', np.int64),
    'I32': ('IntStorage', np.int32),
    'I16': ('ShortStorage', np.int16),
    'I8': ('CharStorage', np.int8),
    'U8': ('ByteStorage', np.uint8),
    'BOOL': ('BoolStorage', np.bool_),
    'C64': ('ComplexFloatStorage', np.complex64),
}
STORAGE_CLASSES = {dtype: publish(torch, type(cls, (), {})) for dtype, (cls, _) in DTYPES.items()}


class Storage:
    def __init__(self, dtype, values):
        self.dtype = dtype
        numpy_type = DTYPES[dtype][1]
        self.values = np.asarray(values, dtype=np.float32 if numpy_type is None else numpy_type).ravel()
        self.numel = self.values.size
        self.key = None

    def raw(self, byteorder):
        if self.dtype == 'BF16':  # the upper half of each float32 (the values are exact in bfloat16)
            array = (self.values.view(np.uint32) >> 16).astype(np.uint16)
        else:
            array = self.values
        swap = '>' if byteorder == 'big' else '<'
        return array.astype(array.dtype.newbyteorder(swap)).tobytes()


class Tensor:
    def __init__(self, storage, offset, size, stride):
        self.storage, self.offset, self.size, self.stride = storage, offset, tuple(size), tuple(stride)

    def __reduce_ex__(self, protocol):
        return (torch_utils._rebuild_tensor_v2,
                (self.storage, self.offset, self.size, self.stride, False, collections.OrderedDict()))

    def logical(self):
        if 0 in self.size:
            return []
        index = np.full(self.size, self.offset, dtype=np.int64)
        for d, stride in enumerate(self.stride):
            shape = [1] * len(self.size)
            shape[d] = self.size[d]
            index = index + np.arange(self.size[d]).reshape(shape) * stride
        return [v.item() for v in self.storage.values[index.ravel()]]


class Parameter:
    def __init__(self, tensor, with_state=False):
        self.tensor, self.with_state = tensor, with_state

    def __reduce_ex__(self, protocol):
        if self.with_state:
            return (torch_utils._rebuild_parameter_with_state,
                    (self.tensor, True, collections.OrderedDict(), {'note': 'kept'}))
        return (torch_utils._rebuild_parameter, (self.tensor, True, collections.OrderedDict()))


def tensor(dtype, values, shape=None):
    values = np.asarray(values)
    shape = values.shape if shape is None else shape
    stride, step = [], 1
    for size in reversed(shape):
        stride.insert(0, step)
        step *= size
    return Tensor(Storage(dtype, values), 0, shape, stride)


@publish(torch_version)
class TorchVersion(str):
    pass


@publish(pyannote_task)
class Problem(enum.Enum):
    REPRESENTATION = 3


@publish(pyannote_task)
@dataclasses.dataclass
class TrainingTask:
    problem: Problem
    duration: float
    classes: list = None


class Pickler(pickle.Pickler):
    def __init__(self, file, protocol):
        super().__init__(file, protocol)
        self.storages = {}

    def persistent_id(self, obj):
        if not isinstance(obj, Storage):
            return None
        if obj.key is None:
            obj.key = str(len(self.storages))
            self.storages[obj.key] = obj
        return ('storage', STORAGE_CLASSES[obj.dtype], obj.key, 'cpu', obj.numel)


def write_zip(path, entries, align=True, deflate=()):
    """Like torch.save when `align`: each local header is padded with an "FB" extra field so data
    starts on 64 bytes, and the archive ends with zip64 end records (here the classic end record
    defers to them, so only a reader of zip64 finds the directory)."""
    with open(path, 'wb') as file, zipfile.ZipFile(file, 'w', zipfile.ZIP_STORED) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2023, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED if name.rsplit('/', 1)[-1] in deflate else zipfile.ZIP_STORED
            if align:
                used = file.tell() + 30 + len(name.encode()) + 4
                padding = -used % 64
                info.extra = struct.pack('<HH', 0x4246, padding) + b'Z' * padding
            archive.writestr(info, data)
    if align:
        with open(path, 'rb') as file:
            data = file.read()
        end = data[-22:]
        assert end[:4] == b'PK\x05\x06'
        count, size, offset = struct.unpack('<HII', end[10:20])
        body = data[:-22]
        record = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, size, offset)
        locator = struct.pack('<IIQI', 0x07064b50, 0, len(body), 1)
        end = end[:8] + struct.pack('<HHII', 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF) + end[20:]
        with open(path, 'wb') as file:
            file.write(body + record + locator + end)


def checkpoint(path, obj, protocol=2, prefix='archive', byteorder='little', align=True, deflate=(),
               drop=(), shorten=(), pickle_bytes=None, patch=lambda data: data):
    buffer = io.BytesIO()
    pickler = Pickler(buffer, protocol)
    pickler.dump(obj)
    entries = [(prefix + '/data.pkl', patch(buffer.getvalue()) if pickle_bytes is None else pickle_bytes)]
    if byteorder is not None:
        entries.append((prefix + '/byteorder', byteorder.encode()))
    for key, storage in pickler.storages.items():
        if key in drop:
            continue
        raw = storage.raw(byteorder)
        entries.append((prefix + '/data/' + key, raw[:-4] if key in shorten else raw))
    entries.append((prefix + '/version', b'3\n'))
    write_zip(path, entries, align, deflate)


def state_dict(items):
    result = collections.OrderedDict(items)
    result._metadata = collections.OrderedDict([('', {'version': 1})])  # as nn.Module.state_dict() sets it
    return result


def expectation(tensors):
    return {name: {'dtype': t.storage.dtype, 'shape': list(t.size), 'values': t.logical()}
            for name, t in tensors.items()}


def good_cases():
    cases = {}
    every_dtype = {
        'conv.weight': tensor('F32', np.linspace(-3, 3, 24, dtype=np.float32).reshape(2, 3, 4)),
        'half': tensor('F16', np.arange(-4, 4, dtype=np.float32) * 0.5),
        'bfloat': tensor('BF16', np.array([[1.5, -2.0, 0.25], [1024.0, -0.0078125, 3.0]], dtype=np.float32)),
        'double': tensor('F64', [np.pi, -np.e, 1e300]),
        'long': tensor('I64', [2 ** 40 + 1, -7, 0]),
        'int': tensor('I32', [[-2 ** 31, 5], [7, 2 ** 31 - 1]]),
        'short': tensor('I16', [-300, 300]),
        'char': tensor('I8', [-128, 127, 0]),
        'byte': tensor('U8', [0, 200, 255]),
        'mask': tensor('BOOL', [True, False, True]),
        'bn.num_batches_tracked': tensor('I64', np.array(12345)),
        'empty': tensor('F32', np.zeros((0, 3), dtype=np.float32)),
    }
    cases['dtypes'] = (dict(obj=state_dict(every_dtype)), every_dtype)
    for protocol in (1, 4, 5):
        tensors = {'w': tensor('F32', [[1, 2], [3, 4]]), 'h': tensor('F16', [0.5, -1.0]), 'n': tensor('I64', 3)}
        cases['protocol%d' % protocol] = (dict(obj=state_dict(tensors), protocol=protocol), tensors)

    shared = Storage('F32', np.arange(10, dtype=np.float32))
    tensors = {'first': Tensor(shared, 2, (3,), (1,)), 'second': Tensor(shared, 6, (2, 2), (2, 1))}
    cases['shared'] = (dict(obj=state_dict(tensors)), tensors)

    matrix = Storage('F32', np.arange(6, dtype=np.float32))  # a 2x3 matrix
    tensors = {'weight.t': Tensor(matrix, 0, (3, 2), (1, 3)), 'column': Tensor(matrix, 1, (2,), (3,)),
               'matrix': Tensor(matrix, 0, (2, 3), (3, 1))}
    cases['transposed'] = (dict(obj=state_dict(tensors)), tensors)

    tensors = {'linear.weight': tensor('F32', [[0.5, -0.25]]), 'linear.bias': tensor('F32', [0.125])}
    params = collections.OrderedDict([('linear.weight', Parameter(tensors['linear.weight'])),
                                      ('linear.bias', Parameter(tensors['linear.bias'], with_state=True))])
    cases['parameters'] = (dict(obj=params), tensors)

    tensors = {'resnet.conv1.weight': tensor('F32', np.arange(8, dtype=np.float32).reshape(2, 1, 2, 2) / 8),
               'resnet.bn1.running_var': tensor('F16', [1.0, 2.0]),
               'resnet.bn1.num_batches_tracked': tensor('I64', 7)}
    inner = state_dict(tensors)
    inner['not_a_tensor'] = 5
    inner[3] = tensor('F32', [9.0])  # a key that is not text
    lightning = {
        'epoch': 12,
        'global_step': 34567,
        'pytorch-lightning_version': '1.9.5',
        'state_dict': inner,
        'pyannote.audio': {
            'versions': {'torch': TorchVersion('2.0.1'), 'pyannote.audio': '3.1.0'},
            'architecture': {'module': 'pyannote.audio.models.embedding.wespeaker', 'class': 'WeSpeakerResNet34'},
            'task': TrainingTask(Problem.REPRESENTATION, 3.0),
        },
        'hyper_parameters': {'sample_rate': 16000, 'num_channels': 1,
                             'odd': [1, 2.5, -1e-300, None, True, (1, 'x'), b'raw', {1, 2}, frozenset({3}),
                                     2 ** 80, -2 ** 70, float('inf'), '\u00e9\u4e2d']},
        'optimizer_states': [{'state': {0: {'exp_avg': tensor('F32', [1.0, 2.0])}}, 'param_groups': [{'lr': 1e-3}]}],
        'top_level_tensor': tensor('F32', [1.0]),  # outside state_dict: not a weight
    }
    cases['lightning'] = (dict(obj=lightning), tensors)

    tensors = {'a': tensor('F32', [[1.0, 2.0, 3.0]]), 'b': tensor('F16', [4.0, 5.0, 6.0]),
               'c': tensor('I64', [1, 2])}
    cases['prefix'] = (dict(obj=state_dict(tensors), prefix='pytorch_model', byteorder=None, align=False), tensors)

    matrix = Storage('F32', np.arange(6, dtype=np.float32) - 2.5)
    tensors = {'f': tensor('F32', [[1.5, -2.0], [3.25, 1e-3]]), 'd': tensor('F64', [np.pi]),
               'l': tensor('I64', [-2, 2 ** 50]), 'b': tensor('BF16', [1.5, -3.0]), 'u': tensor('U8', [1, 255]),
               't': Tensor(matrix, 0, (3, 2), (1, 3))}
    cases['bigendian'] = (dict(obj=state_dict(tensors), byteorder='big'), tensors)

    # Text opcodes of protocol 0 (torch itself never writes them); no tensors, so no storages.
    metadata = {'epoch': 1, 'name': 'x', 'f': 1.5, 'l': [1, 2], 't': (1, 'a'), 'big': 2 ** 70, 'neg': -5,
                'yes': True, 'none': None, 'state_dict': collections.OrderedDict()}
    cases['protocol0'] = (dict(obj=metadata, protocol=0), {})
    return cases


class Evil:
    """What an attacker pickles: a call of os.system on load."""

    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return (os.system, (self.command,))


def raw_pickle_case(folder, name, data, **kwargs):
    checkpoint(os.path.join(folder, name), {}, pickle_bytes=data, **kwargs)


def bad_cases(folder):
    path = lambda name: os.path.join(folder, name)

    def one_tensor(t, **kwargs):
        return dict(obj=state_dict({'w': t}), **kwargs)

    simple = lambda: tensor('F32', [1.0, 2.0, 3.0, 4.0])
    for name, kwargs in {
        'compressed.pt': one_tensor(simple(), deflate=('data.pkl',)),
        'compressed-storage.pt': one_tensor(simple(), deflate=('0',)),
        'missing-storage.pt': one_tensor(simple(), drop=('0',)),
        'short-storage.pt': one_tensor(simple(), shorten=('0',)),
        'beyond-storage.pt': one_tensor(Tensor(Storage('F32', [1, 2, 3, 4]), 0, (5,), (1,))),
        'offset-beyond.pt': one_tensor(Tensor(Storage('F32', [1, 2, 3, 4]), 3, (2,), (1,))),
        'stride-beyond.pt': one_tensor(Tensor(Storage('F32', [1, 2, 3, 4]), 0, (2, 2), (3, 1))),
        'negative-stride.pt': one_tensor(Tensor(Storage('F32', [1, 2, 3, 4]), 3, (4,), (-1,))),
        'negative-offset.pt': one_tensor(Tensor(Storage('F32', [1, 2, 3, 4]), -1, (1,), (1,))),
        'huge-size.pt': one_tensor(Tensor(Storage('F32', [1, 2, 3, 4]), 0, (2 ** 62, 2 ** 62), (1, 1))),
        'broadcast.pt': one_tensor(Tensor(Storage('F32', [1, 2, 3, 4]), 0, (1000, 4), (0, 1))),
        'complex.pt': one_tensor(tensor('C64', [1 + 2j])),
        'unknown-byteorder.pt': one_tensor(simple(), byteorder='middle'),
        'not-a-dict.pt': dict(obj=[simple()]),
    }.items():
        checkpoint(path(name), **kwargs)

    # Hand-written pickles.
    raw = {
        'unknown-opcode.pt': b'\x80\x02}\xff.',
        'stack-underflow.pt': b'\x80\x02}R.',
        'pop-through-mark.pt': b'\x80\x02}(K\x01RR.',
        'missing-mark.pt': b'\x80\x02]K\x01e.',
        'memo-out-of-range.pt': b'\x80\x02}h\x05.',
        'absurd-unicode-length.pt': b'\x80\x02X\xff\xff\xff\xffabc.',
        'absurd-bytes8-length.pt': b'\x80\x04\x8e' + (2 ** 63 - 1).to_bytes(8, 'little') + b'.',
        'absurd-frame-length.pt': b'\x80\x04\x95' + (2 ** 62).to_bytes(8, 'little') + b'}.',
        'absurd-long4-length.pt': b'\x80\x02\x8b\xff\xff\xff\x7f.',
        'too-deep.pt': b'\x80\x02' + b'(' * 5000 + b'}.',
        'too-many-objects.pt': b'\x80\x02(' + b'N' * 1_000_001 + b'l.',
        'no-stop.pt': b'\x80\x02}',
        'future-protocol.pt': b'\x80\x09}.',
        'not-a-storage.pt': b'\x80\x02}(X\x01\x00\x00\x00w' + b'cos\nsystem\n\x85Q' + b'u.',
        'text-persistent-id.pt': b'\x80\x02}(X\x01\x00\x00\x00wP0\nu.',
    }
    for name, data in raw.items():
        raw_pickle_case(folder, name, data)

    # Memory: one copied view under 3,000 names is made once (read by the test, not listed in
    # expected.json); views that differ, or a long name built into a million objects, meet the limit.
    matrix = Storage('F32', np.arange(64 * 64, dtype=np.float32))
    transposed = Tensor(matrix, 0, (64, 64), (1, 64))
    checkpoint(path('strided-shared.pt'), state_dict({'t%d' % i: transposed for i in range(3000)}))
    swapped = tensor('F32', np.arange(64 * 64, dtype=np.float32).reshape(64, 64))
    checkpoint(path('bigendian-shared.pt'), state_dict({'t%d' % i: swapped for i in range(3000)}), byteorder='big')
    big = Storage('F32', np.zeros(1024 * 1024, dtype=np.float32))
    checkpoint(path('many-strided-views.pt'),
               state_dict({'v%d' % k: Tensor(big, k, (1000, 1000), (1, 1024)) for k in range(24)}))
    name = b'n' * (1 << 20)
    long_name = (b'\x80\x04X' + len(name).to_bytes(4, 'little') + name + b'\x94' +
                 b'h\x00h\x00\x93\x94' * 100 + b'}.')
    raw_pickle_case(folder, 'long-name.pt', long_name)

    checkpoint(path('dtypes.pt.tmp'), state_dict({'w': simple()}))
    with open(path('dtypes.pt.tmp'), 'rb') as file:
        whole = file.read()
    os.remove(path('dtypes.pt.tmp'))
    with open(path('truncated.pt'), 'wb') as file:
        file.write(whole[:len(whole) // 2])
    with open(path('damaged-local-header.pt'), 'wb') as file:
        file.write(b'PK\x03\x05' + whole[4:])
    with open(path('damaged-zip64.pt'), 'wb') as file:
        file.write(whole.replace(b'PK\x06\x06', b'PK\x06\x00'))
    write_zip(path('no-data-pkl.pt'), [('archive/data/0', b'1234'), ('archive/version', b'3\n')])
    write_zip(path('no-folder.pt'), [('data.pkl', b'\x80\x02}.')])

    # The format torch.save wrote before 1.6: a bare pickle of the magic number, then more pickles.
    with open(path('legacy.pt'), 'wb') as file:
        for value in (0x1950a86a20f9469cfc6c, 1001, {'little_endian': True}):
            pickle.dump(value, file, protocol=2)

    # Hostile: os.system called on load, inside the weights and as the whole checkpoint.
    # (os.system pickles as posix.system; name it the way exploits do.)
    marker = path('pwned')
    as_os = lambda data: data.replace(b'cposix\nsystem\n', b'cos\nsystem\n')
    checkpoint(path('os-system.pt'), state_dict({'w': simple(), 'evil': Evil('touch ' + marker)}), patch=as_os)
    checkpoint(path('os-system-top.pt'), Evil('touch ' + marker), patch=as_os)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    expected = {}
    for name, (kwargs, tensors) in good_cases().items():
        checkpoint(os.path.join(folder, name + '.pt'), **kwargs)
        expected[name] = expectation(tensors)
    bad_cases(folder)
    with open(os.path.join(folder, 'expected.json'), 'w') as file:
        json.dump(expected, file, allow_nan=True)


if __name__ == '__main__':
    main()
