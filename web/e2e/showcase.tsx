// Every control of the UI kit in its variants and sizes, for the page tests.
// Built only by the page tests; not part of the product bundle.
import { Bell, Loader2, Plus } from "lucide-react";
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import "./showcase.css";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  AlertDialogTrigger,
  Badge,
  Button,
  Collapsible,
  CollapsibleContent,
  CollapsibleTrigger,
  Input,
  Label,
  NoticeBox,
  ScrollArea,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  TonePill,
  followSystemTheme,
} from "../ui";
import { ErrorNotice } from "../screens/ErrorNotice";

const VARIANTS = ["default", "destructive", "outline", "secondary", "ghost", "link", "success", "warning"] as const;
const TEXT_SIZES = ["default", "xs", "sm", "lg"] as const;
const ICON_SIZES = ["icon", "icon-xs", "icon-sm", "icon-lg"] as const;
const BADGES = [
  "default",
  "secondary",
  "destructive",
  "error",
  "warning",
  "success",
  "info",
  "outline",
  "ghost",
  "link",
  "processing",
  "confirmed",
  "needs-review",
  "auto-detected",
] as const;

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="flex flex-col gap-3 rounded-lg border bg-card p-4">
      <h2 className="text-sm font-semibold text-muted-foreground">{title}</h2>
      {children}
    </section>
  );
}

function Showcase() {
  const [dialogOpen, setDialogOpen] = useState(new URLSearchParams(location.search).has("dialog"));
  return (
    <main className="mx-auto flex max-w-5xl flex-col gap-4 p-4">
      <h1 className="text-xl font-semibold">
        Quillory UI kit <span className="font-serif text-base">“Literata quote”</span> <code className="text-sm">mono 0Oo1l</code>
      </h1>
      <Section title="Buttons">
        {VARIANTS.map((variant) => (
          <div key={variant} className="flex flex-wrap items-center gap-3" data-testid={`buttons-${variant}`}>
            {TEXT_SIZES.map((size) => (
              <Button key={size} variant={variant} size={size}>
                {variant} {size}
              </Button>
            ))}
            {ICON_SIZES.map((size) => (
              <Button key={size} variant={variant} size={size} aria-label={`${variant} ${size}`}>
                <Plus />
              </Button>
            ))}
          </div>
        ))}
        <div className="flex flex-wrap items-center gap-3">
          <Button disabled>Disabled</Button>
          <Button aria-disabled="true">Aria-disabled</Button>
          <Button aria-invalid="true" variant="outline">
            Invalid
          </Button>
          <Button variant="outline">
            <Loader2 className="animate-spin" data-testid="spinner" /> Working
          </Button>
        </div>
      </Section>
      <Section title="Badges and tone pills">
        <div className="flex flex-wrap gap-2">
          {BADGES.map((variant) => (
            <Badge key={variant} variant={variant}>
              {variant}
            </Badge>
          ))}
        </div>
        <div className="flex flex-wrap gap-2">
          {(["neutral", "success", "warning", "destructive", "info"] as const).map((tone) => (
            <TonePill key={tone} tone={tone}>
              {tone}
            </TonePill>
          ))}
        </div>
      </Section>
      <Section title="Notices">
        <NoticeBox title="A neutral notice" detail="With some detail text." icon={<Bell />} onDismiss={() => undefined} />
        <NoticeBox tone="warning" title="A warning notice" detail="Something needs a look." />
        <NoticeBox tone="destructive" title="A destructive notice" onDismiss={() => undefined} dismissLabel="Close" />
        <ErrorNotice code="app_error" onAction={() => undefined} onClose={() => undefined} />
        <ErrorNotice code="cloud_sync_advisory" />
        <ErrorNotice code="offline" onClose={() => undefined} />
      </Section>
      <Section title="Fields">
        <div className="grid gap-2">
          <Label htmlFor="title">Manuscript title</Label>
          <Input id="title" placeholder="The Long Road" />
          <Input aria-invalid="true" defaultValue="Invalid value" />
          <Input disabled placeholder="Disabled" />
        </div>
        <Select defaultValue="on_save">
          <SelectTrigger aria-label="Check frequency">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            <SelectItem value="manual">Only when I ask</SelectItem>
            <SelectItem value="on_save">Every save</SelectItem>
            <SelectItem value="idle" disabled>
              When idle
            </SelectItem>
          </SelectContent>
        </Select>
      </Section>
      <Section title="Tabs">
        <Tabs defaultValue="dashboard">
          <TabsList>
            <TabsTrigger value="dashboard">Findings</TabsTrigger>
            <TabsTrigger value="entities">Story Bible</TabsTrigger>
            <TabsTrigger value="search">Search</TabsTrigger>
            <TabsTrigger value="timeline" disabled>
              Timeline
            </TabsTrigger>
          </TabsList>
          <TabsContent value="dashboard">Findings panel</TabsContent>
          <TabsContent value="entities">Story Bible panel</TabsContent>
          <TabsContent value="search">Search panel</TabsContent>
        </Tabs>
      </Section>
      <Section title="Collapsible and scroll area">
        <Collapsible>
          <CollapsibleTrigger asChild>
            <Button variant="ghost" size="sm">
              Show set-aside units
            </Button>
          </CollapsibleTrigger>
          <CollapsibleContent className="text-sm text-muted-foreground">Research notes were not sent.</CollapsibleContent>
        </Collapsible>
        <ScrollArea className="h-24 rounded-md border">
          <div className="p-3 text-sm">
            {Array.from({ length: 12 }, (_, i) => (
              <p key={i}>Scene {i + 1}</p>
            ))}
          </div>
        </ScrollArea>
        <div className="rounded-md border border-yellow-300 bg-yellow-50 px-3 py-2 text-sm text-yellow-800 dark:border-yellow-700 dark:bg-yellow-950 dark:text-yellow-200">
          This project is in a cloud-synced folder.
        </div>
      </Section>
      <Section title="Confirmation dialog">
        <AlertDialog open={dialogOpen} onOpenChange={setDialogOpen}>
          <AlertDialogTrigger asChild>
            <Button variant="destructive">Remove manuscript</Button>
          </AlertDialogTrigger>
          <AlertDialogContent>
            <AlertDialogHeader>
              <AlertDialogTitle>Remove this manuscript?</AlertDialogTitle>
              <AlertDialogDescription>Quillory stops watching it. Your file is not changed.</AlertDialogDescription>
            </AlertDialogHeader>
            <AlertDialogFooter>
              <AlertDialogCancel>Cancel</AlertDialogCancel>
              <AlertDialogAction>Remove</AlertDialogAction>
            </AlertDialogFooter>
          </AlertDialogContent>
        </AlertDialog>
      </Section>
    </main>
  );
}

followSystemTheme();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Showcase />
  </StrictMode>,
);
