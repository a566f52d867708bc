// Reads an MP4 file made by ffmpeg and a decoder record made by the shell, both with
// the mp4box library, and prints what each says as one JSON object:
//   file_codec    the codec string mp4box derives from ffmpeg's own record
//   record_codec  the codec string mp4box derives from the shell's record
//   file, record  the record fields: profile bytes, length size, parameter sets (hex)
// Usage: node codec_oracle.mjs FILE.mp4 RECORD.bin avc|hevc
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const MP4Box = require("mp4box");
const { BoxParser, MP4BoxStream } = MP4Box;

const [file, recordFile, kind] = process.argv.slice(2);
const hex = (u8) => Buffer.from(u8).toString("hex");

function avcFields(c) {
  return {
    version: c.configurationVersion,
    profile: c.AVCProfileIndication,
    compatibility: c.profile_compatibility,
    level: c.AVCLevelIndication,
    length_size_minus_one: c.lengthSizeMinusOne,
    sps: c.SPS.map((p) => hex(p.nalu)),
    pps: c.PPS.map((p) => hex(p.nalu)),
  };
}

function hevcFields(c) {
  const arrays = {};
  for (const a of c.nalu_arrays) {
    // Only the parameter sets: ffmpeg also stores the encoder's SEI units here.
    if (a.nalu_type < 32 || a.nalu_type > 34) continue;
    arrays[a.nalu_type] = a.map((n) => hex(n.data));
  }
  return {
    version: c.configurationVersion,
    profile_space: c.general_profile_space,
    tier: c.general_tier_flag,
    profile: c.general_profile_idc,
    compatibility: c.general_profile_compatibility >>> 0,
    constraints: hex(c.general_constraint_indicator),
    level: c.general_level_idc,
    length_size_minus_one: c.lengthSizeMinusOne,
    vps: arrays[32] || [],
    sps: arrays[33] || [],
    pps: arrays[34] || [],
  };
}

const data = readFileSync(file);
const buffer = data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
buffer.fileStart = 0;
const mp4 = MP4Box.createFile();
let info = null;
mp4.onReady = (i) => { info = i; };
mp4.onError = (e) => { console.error("mp4box: " + e); process.exit(2); };
mp4.appendBuffer(buffer);
mp4.flush();
if (!info || info.videoTracks.length === 0) { console.error("no video track"); process.exit(2); }
const track = info.videoTracks[0];
const entry = mp4.getTrackById(track.id).mdia.minf.stbl.stsd.entries[0];

const raw = readFileSync(recordFile);
const recordBuffer = raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.byteLength);
let result;
if (kind === "avc") {
  const box = new BoxParser.avcCBox();
  box.size = 8 + recordBuffer.byteLength;
  box.hdr_size = 8;
  box.parse(new MP4BoxStream(recordBuffer));
  const own = new BoxParser.avc1SampleEntry();
  own.type = "avc1";
  own.avcC = box;
  result = { file_codec: track.codec, record_codec: own.getCodec(), file: avcFields(entry.avcC), record: avcFields(box) };
} else {
  const box = new BoxParser.hvcCBox();
  box.size = 8 + recordBuffer.byteLength;
  box.hdr_size = 8;
  box.parse(new MP4BoxStream(recordBuffer));
  const own = new BoxParser.hev1SampleEntry();
  own.type = "hev1";
  own.hvcC = box;
  result = { file_codec: track.codec, record_codec: own.getCodec(), file: hevcFields(entry.hvcC), record: hevcFields(box) };
}
process.stdout.write(JSON.stringify(result) + "\n");
