// Movie and recording previews (see moviethumb.h).
#include "moviethumb.h"

#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "resultinfo.h"
#include "thumbfit.h"

namespace {

// Packets read at most while looking for the first picture: a damaged movie stops there.
constexpr int kMaxPackets = 600;

// Each of these deleters hands its FFmpeg free function the address of a local copy of the
// pointer, which is what those functions take.
struct FormatCloser {
  void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext *s) const { sws_freeContext(s); }
};

// The frame is scaled to BGRA at the fitted size in a single sws_scale call, written straight into
// the QImage's bits.
QImage frameToImage(const AVFrame *frame, QSize target) {
  if (frame->width <= 0 || frame->height <= 0) return {};
  QSize stored(frame->width, frame->height);
  // Square pixels for the preview.
  if (frame->sample_aspect_ratio.num > 0 && frame->sample_aspect_ratio.den > 0)
    stored.setWidth(int(qint64(stored.width()) * frame->sample_aspect_ratio.num /
                        frame->sample_aspect_ratio.den));
  const QSize shown = thumbFitSize(stored, target);
  if (shown.isEmpty()) return {};
  std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(
      frame->width, frame->height, AVPixelFormat(frame->format), shown.width(), shown.height(),
      AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!sws) return {};
  QImage image(shown, QImage::Format_ARGB32);
  uint8_t *planes[4] = {image.bits(), nullptr, nullptr, nullptr};
  int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
  if (sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) <= 0)
    return {};
  // The conversion drops alpha, so the preview is opaque RGB32.
  return image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace

// Judged by the name alone; no bytes are read.
bool movieThumbIsMediaName(const QString &fileName) {
  const ResultKind kind = resultKindForName(fileName);
  return kind == ResultKind::Movie || kind == ResultKind::Sound;
}

namespace {

// The preview of a container that is open.
MoviePreview previewOfOpened(std::unique_ptr<AVFormatContext, FormatCloser> format, QSize target) {
  MoviePreview out;
  // Containers that state their streams (QuickTime/MP4, MXF ...) are not probed further: the
  // probe decodes pictures of its own. Streams without a stated picture size are.
  // Recordings are always probed: that is cheap for sound, and gives durations the header
  // does not state.
  bool stated = false;
  // stated ends true only when there is a video stream, no stream has an unknown codec, and every
  // video stream has a size and a pixel format. A sound-only file never has a video stream, so it
  // is always probed.
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stated = true;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters *p = format->streams[i]->codecpar;
    if (p->codec_id == AV_CODEC_ID_NONE ||
        (p->codec_type == AVMEDIA_TYPE_VIDEO && (p->width <= 0 || p->format < 0)))
      stated = false;
  }
  // The probe reads at most 8 MiB (8 << 20 bytes).
  format->probesize = 8 << 20;
  // Opening counts as failed only when a probe was needed and it failed; out.opened stays false
  // then.
  if (!stated && avformat_find_stream_info(format.get(), nullptr) < 0) return out;
  out.opened = true;
  if (format->duration <= 0 && stated) {
    // A duration the header left out: the probe estimates it.
    avformat_find_stream_info(format.get(), nullptr);
  }
  // duration is in AV_TIME_BASE units and is rounded to the nearest second; 2,600,000 gives 3.
  if (format->duration > 0) out.durationSeconds = (format->duration + AV_TIME_BASE / 2) / AV_TIME_BASE;
  // The title: the container's, else a stream's (Ogg keeps it with the stream).
  const AVDictionaryEntry *title = av_dict_get(format->metadata, "title", nullptr, 0);
  for (unsigned i = 0; !title && i < format->nb_streams; ++i)
    title = av_dict_get(format->streams[i]->metadata, "title", nullptr, 0);
  if (title) out.title = QString::fromUtf8(title->value).trimmed();

  // With no video stream the result carries only the duration and the title.
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return out;
  AVStream *stream = format->streams[index];
  // A cover picture gives an image but does not count as video.
  out.hasVideo = (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
  out.width = stream->codecpar->width;
  out.height = stream->codecpar->height;
  const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return out;
  std::unique_ptr<AVCodecContext, CodecCloser> context(avcodec_alloc_context3(codec));
  if (!context || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0) return out;
  // With one thread, frame threading cannot hold decoded frames back until several packets are in.
  context->thread_count = 1;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return out;

  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!frame || !packet) return out;
  // Takes one frame if the decoder has one, and fills in the size from the frame when the codec
  // parameters left it out.
  auto receive = [&]() -> bool {
    const int r = avcodec_receive_frame(context.get(), frame.get());
    if (r < 0) return false;
    out.image = frameToImage(frame.get(), target);
    if (out.width <= 0) {
      out.width = frame->width;
      out.height = frame->height;
    }
    return true;
  };
  // A cover picture the container carries stands for the whole.
  if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) {
    // After the cover packet, a null packet flushes the decoder so that it gives out the one
    // frame.
    if (avcodec_send_packet(context.get(), &stream->attached_pic) >= 0) {
      avcodec_send_packet(context.get(), nullptr);
      receive();
    }
    return out;
  }
  // Packets of other streams are read and dropped but still count towards kMaxPackets; the loop
  // ends at the first decoded frame. A packet the decoder refuses does not stop the reading.
  for (int n = 0; n < kMaxPackets; ++n) {
    if (av_read_frame(format.get(), packet.get()) < 0) break;
    const bool ours = packet->stream_index == index;
    const int sent = ours ? avcodec_send_packet(context.get(), packet.get()) : 0;
    av_packet_unref(packet.get());
    if (ours && sent >= 0 && receive()) return out;
  }
  // The end of the file (or of the patience): what the decoder still holds.
  avcodec_send_packet(context.get(), nullptr);
  receive();
  return out;
}

// A movie read through a function, in blocks kept in a small cache: the demuxer's many small
// reads around its current position cost one read of the card each block.
class BlockSource {
 public:
  // With 256 KiB blocks and 16 kept, the cache holds at most 4 MiB.
  static constexpr qint64 kBlock = 256 << 10;
  static constexpr int kKept = 16;

  BlockSource(const MovieReadFn &read, qint64 size, qint64 budget)
      : read_(read), size_(size), budget_(budget) {}

  qint64 bytesRead() const { return bytesRead_; }

  static int readPacket(void *opaque, uint8_t *buffer, int length) {
    auto *self = static_cast<BlockSource *>(opaque);
    const int got = self->copyOut(buffer, length);
    // A read of 0 becomes end of file and -1 becomes an I/O error, the two results FFmpeg tells
    // apart.
    return got > 0 ? got : (got == 0 ? AVERROR_EOF : AVERROR(EIO));
  }

  // AVSEEK_SIZE reports the size without moving. AVSEEK_FORCE is masked off. A seek past the end
  // is accepted, and reads there return end of file.
  static int64_t seek(void *opaque, int64_t offset, int whence) {
    auto *self = static_cast<BlockSource *>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return self->size_;
      case SEEK_SET: break;
      case SEEK_CUR: offset += self->pos_; break;
      case SEEK_END: offset += self->size_; break;
      default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    self->pos_ = offset;
    return offset;
  }

 private:
  struct Block {
    qint64 index;
    QByteArray bytes;
  };

  // Copies from the current position; 0 at the end, -1 when the card or the budget fails.
  int copyOut(uint8_t *buffer, int length) {
    if (pos_ >= size_ || length <= 0) return 0;
    const Block *block = fetch(pos_ / kBlock);
    if (!block) return -1;
    const qint64 inBlock = pos_ - block->index * kBlock;
    // n is bounded by the request, by what is left in the block (less than kBlock after a short
    // read) and by what is left of the file; past a short block's end it is at most 0, which ends
    // the stream.
    const qint64 n = std::min<qint64>({qint64(length), qint64(block->bytes.size()) - inBlock, size_ - pos_});
    if (n <= 0) return 0;
    memcpy(buffer, block->bytes.constData() + inBlock, size_t(n));
    pos_ += n;
    return int(n);
  }

  // The cache is least recently used first out: a hit is rotated to the front, and a miss drops
  // the last block when the cache is full. A returned pointer holds only until the next fetch.
  const Block *fetch(qint64 index) {
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].index != index) continue;
      std::rotate(kept_.begin(), kept_.begin() + qsizetype(i), kept_.begin() + qsizetype(i) + 1);
      return &kept_.front();
    }
    const qint64 start = index * kBlock, length = std::min(kBlock, size_ - start);
    // The budget is checked against the whole block before reading. Example: a 1 MiB budget allows
    // four blocks; the fifth fetch fails.
    if (length <= 0 || bytesRead_ + length > budget_) return nullptr;
    QByteArray bytes(length, Qt::Uninitialized);
    const qint64 got = read_(start, bytes.data(), length);
    if (got <= 0) return nullptr;
    bytes.truncate(got);
    bytesRead_ += got;
    if (int(kept_.size()) >= kKept) kept_.pop_back();
    kept_.insert(kept_.begin(), Block{index, std::move(bytes)});
    return &kept_.front();
  }

  // This is a reference: read must outlive the source.
  const MovieReadFn &read_;
  const qint64 size_;
  const qint64 budget_;
  qint64 pos_ = 0;
  qint64 bytesRead_ = 0;
  std::vector<Block> kept_;  // most recently used first
};

struct IoFree {
  void operator()(AVIOContext *io) const {
    if (!io) return;
    // The buffer is freed through the context, which FFmpeg may have swapped for another buffer
    // while reading.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

}  // namespace

MoviePreview moviePreviewRead(const QString &path, QSize target) {
  // The log level is global for the whole process and silences FFmpeg for every caller.
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext *raw = nullptr;
  const QByteArray name = QFile::encodeName(path);
  if (avformat_open_input(&raw, name.constData(), nullptr, nullptr) < 0) return {};
  return previewOfOpened(std::unique_ptr<AVFormatContext, FormatCloser>(raw), target);
}

MoviePreview moviePreviewReadFrom(const MovieReadFn &read, qint64 size, const QString &name,
                                  QSize target, qint64 budget, qint64 *bytesRead) {
  // Reset first, so that an early return reports no bytes read.
  if (bytesRead) *bytesRead = 0;
  if (!read || size <= 0) return {};
  av_log_set_level(AV_LOG_QUIET);
  BlockSource source(read, size, budget);
  constexpr int kIoBuffer = 64 << 10;
  auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBuffer));
  if (!buffer) return {};
  std::unique_ptr<AVIOContext, IoFree> io(
      avio_alloc_context(buffer, kIoBuffer, 0, &source, &BlockSource::readPacket, nullptr, &BlockSource::seek));
  if (!io) {
    av_free(buffer);
    return {};
  }
  AVFormatContext *raw = avformat_alloc_context();
  // On this return, io still frees the buffer through IoFree.
  if (!raw) return {};
  raw->pb = io.get();
  // With custom I/O, closing the format leaves pb alone. The format is closed inside
  // previewOfOpened, before io is freed at the end of this function.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The name's suffix helps the probe; the bytes decide.
  const QByteArray url = QFile::encodeName(name);
  MoviePreview out;
  if (avformat_open_input(&raw, url.constData(), nullptr, nullptr) >= 0)
    out = previewOfOpened(std::unique_ptr<AVFormatContext, FormatCloser>(raw), target);
  // The count includes bytes read during a failed open.
  if (bytesRead) *bytesRead = source.bytesRead();
  return out;
}

QImage soundPreviewPicture(QSize target, const QString &title) {
  if (target.isEmpty()) return {};
  QImage image(target, QImage::Format_RGB32);
  QLinearGradient background(0, 0, 0, target.height());
  background.setColorAt(0, QColor(70, 96, 140));
  background.setColorAt(1, QColor(38, 52, 84));
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(image.rect(), background);
  // A pair of quavers, in the middle of the upper part.
  const qreal unit = target.height() / 10.0;
  const QPointF c(target.width() / 2.0, target.height() * 0.42);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(255, 255, 255, 230));
  painter.drawEllipse(QPointF(c.x() - 1.6 * unit, c.y() + 1.6 * unit), 0.9 * unit, 0.7 * unit);
  painter.drawEllipse(QPointF(c.x() + 1.4 * unit, c.y() + 1.2 * unit), 0.9 * unit, 0.7 * unit);
  painter.setPen(QPen(QColor(255, 255, 255, 230), std::max(1.0, unit * 0.28)));
  painter.drawLine(QPointF(c.x() - 0.75 * unit, c.y() + 1.5 * unit), QPointF(c.x() - 0.75 * unit, c.y() - 2.2 * unit));
  painter.drawLine(QPointF(c.x() + 2.25 * unit, c.y() + 1.1 * unit), QPointF(c.x() + 2.25 * unit, c.y() - 2.6 * unit));
  painter.setPen(QPen(QColor(255, 255, 255, 230), std::max(1.5, unit * 0.6)));
  painter.drawLine(QPointF(c.x() - 0.75 * unit, c.y() - 2.0 * unit), QPointF(c.x() + 2.25 * unit, c.y() - 2.4 * unit));
  // The title goes on one line at 72% of the height, with 4-pixel margins and a font of at least 9
  // pixels, cut off with an ellipsis when it is too wide.
  if (!title.isEmpty()) {
    QFont font = painter.font();
    font.setPixelSize(std::max(9, int(unit * 1.1)));
    painter.setFont(font);
    painter.setPen(Qt::white);
    const QRectF line(4, target.height() * 0.72, target.width() - 8, unit * 1.6);
    painter.drawText(line, Qt::AlignCenter,
                     QFontMetrics(font).elidedText(title, Qt::ElideRight, int(line.width())));
  }
  return image;
}
